#include "shell/gtk/gtk_shell.h"

#include <string>

namespace vendaro::shell::gtk {

void GtkShell::handle_test_command(std::string line, std::function<void(std::string)> done) {
  auto space = line.find(' ');
  std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "ping") {
    done("ok");
  } else if (verb == "visible") {
    done(window_ && gtk_widget_get_visible(window_) ? "true" : "false");
  } else if (verb == "size") {
    int w = 0, h = 0;
    if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    done(std::to_string(w) + "x" + std::to_string(h));
  } else if (verb == "loaded") {
    done(page_loaded_ ? "true" : "false");
  } else if (verb == "tray") {
    done(tray_ && tray_->active() ? "active" : "none");
  } else if (verb == "close") {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
    done("ok");
  } else if (verb == "menu") {
    done("ok");
    on_tray_menu(rest);
  } else if (verb == "eval" && view_) {
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, rest.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer user) {
          auto* done_cb = static_cast<std::function<void(std::string)>*>(user);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(object), result, &error);
          if (!value) {
            (*done_cb)(std::string("err ") + (error ? error->message : "failed"));
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            (*done_cb)(std::string("ok ") + (json ? json : "undefined"));
            g_free(json);
            g_object_unref(value);
          }
          delete done_cb;
        },
        cb);
  } else {
    done("err unknown command");
  }
}

}  // namespace vendaro::shell::gtk
