// Two machines of one LAN, set up and used through their windows as a person would: the real
// program on each, its window driven by the X pointer and keyboard, audio through a shared sound
// server, keyboard and mouse over the paired link, the clipboard both ways, a restart and a
// crash. The figures a user feels are printed at the end.
#ifdef VENDARO_HAVE_GTK

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "audio/backend/devices.h"
#include "audio/backend/pulse_host.h"
#include "helpers/audio_signal.h"
#include "helpers/machine_rig.h"
#include "helpers/x11_clipboard_owner.h"
#include "support/tone.h"

// Xlib's macros (None, Bool, Status) clash with names above: it comes last.
#include <X11/Xlib.h>

#include "helpers/x_input.h"

namespace vendaro::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int KEY_ESC = 1;
constexpr int KEY_A = 30;
constexpr int KEY_LEFTCTRL = 29;
constexpr int KEY_LEFTALT = 56;
constexpr int KEY_K = 37;

double ms_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

json parse(const std::string& answer) {
  try {
    return json::parse(answer);
  } catch (const std::exception&) {
    return json();
  }
}

// Everything the test measures, printed at the end whatever happened.
struct Figures {
  std::map<std::string, double> window_shown_ms;          // by machine: start to viewable window
  std::map<std::string, double> page_loaded_ms;           // by machine: the program's own log
  std::map<std::string, double> other_online_ms;          // by machine: window shown to peer listed
  std::map<std::string, std::string> start_up_steps;      // by machine: where that time went
  std::optional<std::pair<double, double>> mouth_to_ear;  // median, p95
  std::string mouth_to_ear_line;
  std::vector<double> key_ms;
  std::map<std::string, std::vector<ProcessMemory>> memory;
};

// Whether keycode `evdev` is down on a display.
bool key_down(Display* dpy, int evdev) {
  char keys[32];
  XQueryKeymap(dpy, keys);
  const int code = evdev + 8;
  return (keys[code / 8] >> (code % 8)) & 1;
}

std::pair<int, int> pointer_at(Display* dpy) {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = MachineRig::unavailable()) GTEST_SKIP() << *why;
    auto rig = MachineRig::create();
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
  }

  void TearDown() override {
    if (!rig_) return;
    print_figures();
    // The programs' whole logs stay beside the screenshots.
    for (Machine* m : {&a(), &b()}) {
      std::error_code ec;
      std::filesystem::copy_file(m->log_path(), MachineRig::artefact_dir() / (m->name() + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (HasFailure()) {
      rig_->keep_screenshots("failed");
      // The polls' requests drown the rest.
      static const std::regex poll(R"(Bridge (request|answer) get_)");
      for (Machine* m : {&a(), &b()}) {
        std::istringstream in(m->log_text());
        std::string line, kept;
        while (std::getline(in, line)) {
          if (!std::regex_search(line, poll)) kept += line + "\n";
        }
        if (kept.size() > 8000) kept = kept.substr(kept.size() - 8000);
        std::cout << "---- " << m->name() << "'s log, without the polls\n" << kept << "\n";
      }
    }
    rig_.reset();
  }

  Machine& a() { return rig_->a(); }
  Machine& b() { return rig_->b(); }
  Machine& peer(Machine& m) { return &m == &a() ? b() : a(); }

  // The page's answer to one script, read as JSON.
  json page(Machine& m, const std::string& body) { return parse(m.eval(body)); }
  std::string text(Machine& m, const std::string& body) { return json_text(m.eval(body)); }
  bool holds(Machine& m, const std::string& body) { return m.eval(body) == "true"; }
  bool wait_for(Machine& m, const std::string& body, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return holds(m, body); }, limit);
  }
  // The back end's answer to a read command, as the page gets it.
  json backend(Machine& m, const std::string& command) {
    return page(m, "return await read('" + command + "')");
  }
  std::string badge_of(Machine& m, const std::string& kind, const std::string& title) {
    return text(m, "return badge(node('" + kind + "', '" + title + "'))");
  }

  // The bridge requests the page sent after `from` (a length of the log), in order.
  std::vector<std::string> requests_since(Machine& m, std::size_t from) {
    static const std::regex line(R"(\[APP\] Bridge request (\w+) )");
    std::vector<std::string> out;
    auto log = m.log_text();
    if (from > log.size()) return out;
    std::istringstream in(log.substr(from));
    std::string l;
    std::smatch match;
    while (std::getline(in, l)) {
      if (std::regex_search(l, match, line)) out.push_back(match[1]);
    }
    return out;
  }

  // Opens a <select> with the pointer and picks the option the script predicate `wanted` (over
  // an option element `o`) accepts, with the popup's arrow keys and Return.
  bool choose(Machine& m, const std::string& select, const std::string& wanted) {
    // A popup that did not open (its click went to a tooltip) leaves the choice as it was.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto moves = page(m, "const s = (" + select + "); if (!s) return null;" +
                               "const i = [...s.options].findIndex((o) => " + wanted + ");" +
                               "return i < 0 ? null : i - s.selectedIndex");
      if (!moves.is_number_integer()) return false;
      const int delta = moves.get<int>();
      if (delta == 0) return true;
      std::string keys;
      for (int i = 0; i < std::abs(delta); ++i) keys += delta > 0 ? "Down " : "Up ";
      if (!m.click(select)) return false;
      std::this_thread::sleep_for(400ms);
      m.xdotool("key --delay 60 " + keys + "Return");
      if (wait_for(m,
                   "const s = (" + select + "); return [...s.options].findIndex((o) => " + wanted +
                       ") === s.selectedIndex",
                   4s))
        return true;
    }
    return false;
  }

  // The form control of a dialog's group labelled `label`.
  static std::string dialog_control(const std::string& label, const std::string& tag) {
    return "[...document.querySelectorAll('.modal-dialog .form-group')].find((g) => "
           "g.querySelector('label, .form-group-label')?.textContent === '" +
           label + "')?.querySelector('" + tag + "') ?? null";
  }
  static std::string checkbox(const std::string& label) {
    return "[...document.querySelectorAll('.modal-dialog label.checkbox-row')].find((l) => "
           "l.textContent === '" +
           label + "') ?? null";
  }
  bool checked(Machine& m, const std::string& label) {
    return holds(m, "return (" + checkbox(label) + ")?.querySelector('input').checked === true");
  }

  // Add -> Audio sender or receiver; the new stream's dialog opens.
  bool add_stream(Machine& m, const std::string& item) {
    if (!m.click_until("document.querySelector('.add-menu .canvas-tool')",
                       "document.querySelector('.add-menu-list') !== null"))
      return false;
    if (!m.click_until("[...document.querySelectorAll('.add-menu-item')].find((i) => "
                       "i.textContent.includes('" +
                           item + "')) ?? null",
                       "document.querySelector('.modal-dialog') !== null"))
      return false;
    return wait_for(m, "return document.querySelector('.modal-dialog') !== null", 10s);
  }
  // Ticks "Start automatically when Vendaro opens" under the dialog's Advanced part.
  bool tick_auto_start(Machine& m) {
    const std::string label = "Start automatically when Vendaro opens";
    if (!m.click_until("button(document.querySelector('.modal-dialog'), 'Advanced')",
                       "document.querySelector('.advanced-panel') !== null"))
      return false;
    if (!m.click_until(checkbox(label), "(" + checkbox(label) + ").querySelector('input').checked"))
      return false;
    return eventually([&] { return checked(m, label); }, 5s);
  }
  bool close_dialog(Machine& m) {
    if (!m.click_until("document.querySelector('.modal-dialog .modal-done-btn')",
                       "document.querySelector('.modal-dialog') === null"))
      return false;
    return wait_for(m, "return document.querySelector('.modal-dialog') === null", 10s);
  }

  // A sender on a capturing the loopback of SinkA, made in its dialog; answers its label.
  std::string add_loopback_sender(bool auto_start) {
    const auto known = page(a(), "return (await read('get_stream_info')).senders.length");
    EXPECT_TRUE(add_stream(a(), "Audio sender"));
    const auto source = dialog_control("Send audio from", "select");
    EXPECT_TRUE(choose(a(), source,
                       "o.value.startsWith('wasapi_loopback:') && "
                       "o.value.includes('SinkA')"))
        << text(a(), "return [...(" + source + ").options].map((o) => o.value).join()");
    if (auto_start) {
      EXPECT_TRUE(tick_auto_start(a()));
    }
    EXPECT_TRUE(close_dialog(a()));
    auto senders = backend(a(), "get_stream_info")["senders"];
    if (!senders.is_array() || senders.size() != known.get<std::size_t>() + 1) return "";
    EXPECT_EQ(senders.back()["input_device_id"], "wasapi_loopback:SinkA");
    return senders.back()["label"].get<std::string>();
  }

  // Drags the sender's out-handle onto b's receiver row on a's canvas.
  bool connect_to_b(const std::string& sender) {
    const bool dropped = a().drag(
        "node('sender', '" + sender + "')?.querySelector('.react-flow__handle.canvas-handle.send')",
        "node('device', 'host-b')?.querySelector('.device-row.receiver .react-flow__handle')");
    // The hand leaves the node it dropped on, over the empty canvas.
    auto win = a().window();
    if (win)
      a().xdotool("mousemove " + std::to_string(win->x + win->width - 80) + " " +
                  std::to_string(win->y + 160));
    std::this_thread::sleep_for(300ms);
    return dropped;
  }
  bool start_sender(const std::string& sender) {
    if (!a().click_until("node('sender', '" + sender + "')?.querySelector('.canvas-node-action')",
                         "badge(node('sender', '" + sender + "')) !== 'Ready'"))
      return false;
    bool ok = eventually([&] { return badge_of(a(), "sender", sender) == "Streaming"; }, 30s);
    return ok;
  }

  // The zoom column's fit button: a device found after the page's first fit may lie beyond the
  // view, as a user would see it.
  bool fit(Machine& m) {
    const bool ok = m.click("document.querySelector('.react-flow__controls-fitview')");
    std::this_thread::sleep_for(600ms);
    return ok;
  }

  // Every canvas node's place on the canvas, by node id.
  json node_places(Machine& m) {
    return page(m,
                "const out = {}; for (const n of document.querySelectorAll('.react-flow__node'))"
                " out[n.dataset.id] = n.style.transform; return out");
  }

  // Records a tone played into SinkA from SinkB's loopback.
  std::vector<float> tone_through(double hz, float level, std::chrono::milliseconds length) {
    auto recorder = std::make_unique<vendaro::test::Recorder>(output("SinkB"));
    {
      vendaro::test::TonePlayer tone(output("SinkA"), hz, level);
      std::this_thread::sleep_for(length);
    }
    return vendaro::test::last_seconds(recorder->left(),
                                       std::chrono::duration<double>(length).count() - 1.0);
  }
  audio::backend::DevicePtr output(const std::string& name) {
    if (!pulse_) pulse_ = std::make_unique<audio::backend::PulseHost>();
    auto d = audio::resolve_output_device("output:" + name, *pulse_);
    if (!d) throw std::runtime_error(d.error());
    return *d;
  }

  void print_figures();

  // The steps, in order; each leaves the machines as the next one expects.
  void both_start();
  void audio_through_the_page();
  bool input_through_the_page();
  void clipboard_both_ways();
  void restart_both(bool paired);
  void crash_and_return(bool paired);
  void four_streams_and_memory();

  std::unique_ptr<MachineRig> rig_;
  std::unique_ptr<audio::backend::PulseHost> pulse_;
  Figures figures_;
  std::string receiver_id_;
  std::string sender_;
};

void TwoMachines::print_figures() {
  std::cout << "\n==== figures of the two machines\n";
  for (const auto& [name, ms] : figures_.window_shown_ms) {
    std::cout << name << ": window shown " << std::lround(ms) << " ms after start";
    if (figures_.page_loaded_ms.count(name))
      std::cout << " (page loaded at " << std::lround(figures_.page_loaded_ms[name]) << " ms)";
    if (figures_.other_online_ms.count(name))
      std::cout << "; the other device online " << std::lround(figures_.other_online_ms[name])
                << " ms after the window appeared, "
                << std::lround(figures_.other_online_ms[name] + ms) << " ms after start";
    std::cout << " (goal: within 1100 ms)\n";
    if (figures_.start_up_steps.count(name))
      std::cout << "  " << name << ", ms after its start: " << figures_.start_up_steps[name]
                << "\n";
  }
  if (figures_.mouth_to_ear)
    std::cout << "mouth to ear (SinkA on host-a to SinkB on host-b): median "
              << figures_.mouth_to_ear->first << " ms, p95 " << figures_.mouth_to_ear->second
              << " ms  [" << figures_.mouth_to_ear_line << "]\n";
  if (!figures_.key_ms.empty()) {
    std::printf(
        "key latency over the link (a's keyboard to b's focused window), %zu keys: "
        "median %.2f ms, p95 %.2f ms\n",
        figures_.key_ms.size(), percentile(figures_.key_ms, 0.5),
        percentile(figures_.key_ms, 0.95));
  }
  for (const auto& [name, processes] : figures_.memory) {
    auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    long total = 0;
    for (const auto& p : processes) {
      std::printf(
          "%s: %-18s pid %-7d %7.1f MiB  (anonymous %.1f, files %.1f, shared memory %.1f; "
          "private %.1f, proportional %.1f)\n",
          name.c_str(), p.name.c_str(), p.pid, mib(p.rss_kib), mib(p.anon_kib), mib(p.file_kib),
          mib(p.shmem_kib), mib(p.private_kib), mib(p.pss_kib));
      total += p.rss_kib;
    }
    if (processes.empty()) continue;
    const auto& backend = processes.front();
    std::printf(
        "%s: back end %.1f MiB resident (goal <= 60 MiB), %.1f MiB of it anonymous, %.1f "
        "private; with its other processes %.1f MiB\n",
        name.c_str(), mib(backend.rss_kib), mib(backend.anon_kib), mib(backend.private_kib),
        mib(total));
  }
  std::cout << "screenshots in " << MachineRig::artefact_dir().string() << "\n";
}

// The lines of the program's log since its latest start, each with its time in ms after the
// start (the log's wall-clock stamps against the rig's own record of the start).
std::vector<std::pair<double, std::string>> timed_log(const Machine& m) {
  static const std::regex stamp(R"(^\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)");
  const auto log = m.log_text();
  const auto from = log.rfind("==== start ");
  std::istringstream in(from == std::string::npos ? log : log.substr(from));
  const double start_ms =
      std::chrono::duration<double, std::milli>(m.started_wall().time_since_epoch()).count();
  std::vector<std::pair<double, std::string>> out;
  std::string line;
  std::smatch t;
  while (std::getline(in, line)) {
    if (!std::regex_search(line, t, stamp)) continue;
    std::tm tm{};
    tm.tm_year = std::stoi(t[1]) - 1900;
    tm.tm_mon = std::stoi(t[2]) - 1;
    tm.tm_mday = std::stoi(t[3]);
    tm.tm_hour = std::stoi(t[4]);
    tm.tm_min = std::stoi(t[5]);
    tm.tm_sec = std::stoi(t[6]);
    const double ms = static_cast<double>(::timegm(&tm)) * 1000.0 + std::stoi(t[7]);
    out.emplace_back(ms - start_ms, line);
  }
  return out;
}

// Where the time from start to the peer on the canvas went, in ms after `m`'s start: its
// discovery set up (and so its first announcement), the peer's, the web process asking for the
// page, the page loaded, its first device poll, the page's first paint, the peer's first
// announcement heard, the first poll after that and its answer, which holds the peer.
std::string start_up_steps(const Machine& m, const Machine& peer, double shown_ms,
                           double online_ms, std::optional<double> painted_ms) {
  auto lines = timed_log(m);
  auto first = [&](const std::string& text, double after = -1e18) -> std::optional<double> {
    for (const auto& [ms, line] : lines)
      if (ms >= after && line.find(text) != std::string::npos) return ms;
    return std::nullopt;
  };
  const double peer_offset =
      std::chrono::duration<double, std::milli>(peer.started_wall() - m.started_wall()).count();
  std::optional<double> peer_up;
  for (const auto& [ms, line] : timed_log(peer))
    if (line.find("[DISCOVERY] Using LAN interface") != std::string::npos) {
      peer_up = ms + peer_offset;
      break;
    }
  const auto up = first("[DISCOVERY] Using LAN interface");
  const auto heard = first("[DISCOVERY] Found device: " + peer.name());
  const auto poll = first("Bridge request get_network_devices");
  std::optional<double> poll_after, answered;
  if (heard) poll_after = first("Bridge request get_network_devices", *heard);
  if (poll_after) answered = first("Bridge answer get_network_devices", *poll_after);
  auto ms = [](std::optional<double> v) {
    return v ? std::to_string(std::lround(*v)) : std::string("-");
  };
  return "discovery up " + ms(up) + ", the peer's up " + ms(peer_up) + ", window shown " +
         ms(shown_ms) + ", page asked " + ms(first("[APP] Page file / asked")) + ", page loaded " +
         ms(first("[APP] Page loaded")) + ", first device poll " + ms(poll) + ", first paint " +
         ms(painted_ms) + ", peer heard " + ms(heard) + ", next device poll " + ms(poll_after) +
         " (answered " + ms(answered) + "), peer seen drawn " + ms(online_ms);
}

// 1. Both start; each canvas lists the other device soon after its window appears.
void TwoMachines::both_start() {
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(b().start());
  struct Seen {
    std::optional<Clock::time_point> shown, online;
  };
  std::map<Machine*, Seen> seen{{&a(), {}}, {&b(), {}}};
  // Each machine is watched on its own thread, so a slow answer of one page delays nothing
  // seen on the other. The window counts as shown once X reports it viewable; the peer as
  // online once the page has drawn its node: the page stamps the frame after the node went in
  // and the canvas let it show (it hides a node until it has measured it).
  const std::string drawn =
      "return await new Promise((resolve) => {"
      "  const painted = () => requestAnimationFrame(() => requestAnimationFrame("
      "    () => resolve(Date.now())));"
      "  const shows = () => {"
      "    const n = node('device', PEER);"
      "    return !!n && getComputedStyle(n).visibility === 'visible';"
      "  };"
      "  if (shows()) return painted();"
      "  const watch = new MutationObserver(() => {"
      "    if (shows()) { watch.disconnect(); painted(); }"
      "  });"
      "  watch.observe(document.documentElement, {childList: true, subtree: true,"
      "    characterData: true, attributes: true, attributeFilter: ['style', 'class']});"
      "  setTimeout(() => { watch.disconnect(); resolve(null); }, 15000);"
      "})";
  auto watch = [&](Machine& m, Seen& s) {
    const auto deadline = Clock::now() + 60s;
    while (!s.shown && Clock::now() < deadline && m.running()) {
      auto w = m.window();
      if (w && w->viewable)
        s.shown = Clock::now();
      else
        std::this_thread::sleep_for(5ms);
    }
    const std::string script =
        std::regex_replace(drawn, std::regex("PEER"), "'" + peer(m).name() + "'");
    // A watch sent into the blank document before the page's own dies with it, and the web view
    // reports that only once the page is up and has drawn: the watch goes into the page's document.
    while (s.shown && Clock::now() < deadline && m.running() && m.hook("loaded", 2000) != "true")
      std::this_thread::sleep_for(5ms);
    while (s.shown && !s.online && Clock::now() < deadline && m.running()) {
      // Until the page is up the hook answers with an error.
      const auto answer = parse(m.eval(script));
      if (!answer.is_number()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const std::chrono::system_clock::time_point at{
          std::chrono::milliseconds(answer.get<long long>())};
      s.online =
          m.started_at() + std::chrono::duration_cast<Clock::duration>(at - m.started_wall());
    }
  };
  std::thread watch_a(watch, std::ref(a()), std::ref(seen[&a()]));
  std::thread watch_b(watch, std::ref(b()), std::ref(seen[&b()]));
  watch_a.join();
  watch_b.join();
  for (Machine* m : {&a(), &b()}) ASSERT_TRUE(m->running()) << m->log_text();
  static const std::regex loaded(R"(Page loaded (\d+) ms)");
  for (Machine* m : {&a(), &b()}) {
    const auto& s = seen[m];
    ASSERT_TRUE(s.shown) << m->name() << "'s window never appeared";
    ASSERT_TRUE(s.online) << m->name() << " never listed " << peer(*m).name();
    figures_.window_shown_ms[m->name()] = ms_since(m->started_at(), *s.shown);
    figures_.other_online_ms[m->name()] = ms_since(*s.shown, *s.online);
    // The page's first paint, on the wall clock that its start is also kept on.
    std::optional<double> painted;
    const auto paint = parse(m->eval(
        "const p = performance.getEntriesByName('first-contentful-paint')[0];"
        "return p ? performance.timeOrigin + p.startTime : null"));
    if (paint.is_number())
      painted = paint.get<double>() -
                std::chrono::duration<double, std::milli>(m->started_wall().time_since_epoch())
                    .count();
    figures_.start_up_steps[m->name()] =
        start_up_steps(*m, peer(*m), figures_.window_shown_ms[m->name()],
                       ms_since(m->started_at(), *s.online), painted);
    std::smatch match;
    auto log = m->log_text();
    if (std::regex_search(log, match, loaded))
      figures_.page_loaded_ms[m->name()] = std::stod(match[1]);
    EXPECT_EQ(badge_of(*m, "device", peer(*m).name()), "Online");
    EXPECT_EQ(text(*m,
                   "return document.querySelector('.canvas-node.kind-device .canvas-node-sub')"
                   "?.textContent"),
              peer(*m).address());
  }
  rig_->keep_screenshots("started");
}

// 2. A receiver on b and a sender on a, made, connected by dragging and started in the windows;
// a tone into SinkA comes out of SinkB.
void TwoMachines::audio_through_the_page() {
  // b: a receiver playing on SinkB, started automatically from now on, then started.
  ASSERT_TRUE(add_stream(b(), "Audio receiver"));
  const auto output_select = dialog_control("Play audio on", "select");
  ASSERT_TRUE(choose(b(), output_select, "o.textContent.includes('SinkB')"))
      << text(b(), "return [...(" + output_select + ").options].map((o) => o.text).join()");
  ASSERT_TRUE(tick_auto_start(b()));
  ASSERT_TRUE(close_dialog(b()));
  ASSERT_TRUE(
      b().click_until("node('receiver', 'Receiver 1')?.querySelector('.canvas-node-action')",
                      "badge(node('receiver', 'Receiver 1')) !== 'Stopped'"));
  ASSERT_TRUE(eventually([&] {
    return badge_of(b(), "receiver", "Receiver 1") == "Waiting for senders";
  })) << badge_of(b(), "receiver", "Receiver 1");
  auto receivers = backend(b(), "get_stream_info")["receivers"];
  ASSERT_EQ(receivers.size(), 1u);
  receiver_id_ = receivers[0]["id"];
  EXPECT_EQ(receivers[0]["output_device_id"], "output:SinkB");
  EXPECT_EQ(receivers[0]["auto_start"], true);

  // a: a sender on SinkA's loopback; b's receiver shows up as a row of b on a's canvas.
  sender_ = add_loopback_sender(true);
  ASSERT_EQ(sender_, "Sender 1");
  ASSERT_TRUE(wait_for(a(),
                       "return node('device', 'host-b')?.querySelector("
                       "'.device-row.receiver:not(.offline)') != null"));
  EXPECT_EQ(badge_of(a(), "sender", sender_), "No target");
  rig_->keep_screenshots("streams-made");

  // The drop stores the target and saves; it starts nothing.
  const auto log_from = a().log_text().size();
  ASSERT_TRUE(connect_to_b(sender_));
  ASSERT_TRUE(wait_for(a(), "return document.querySelector('.stream-edge.kind-send') !== null"))
      << "no send edge after the drop";
  std::this_thread::sleep_for(1500ms);
  auto sent = requests_since(a(), log_from);
  auto update = std::find(sent.begin(), sent.end(), "update_sender");
  ASSERT_NE(update, sent.end()) << "no update_sender after the drop";
  EXPECT_NE(std::find(update, sent.end(), "save_settings"), sent.end())
      << "no save_settings after update_sender";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "start_sender"), 0);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "update_sender"), 1);
  auto sender = backend(a(), "get_stream_info")["senders"][0];
  EXPECT_EQ(sender["running"], false);
  EXPECT_EQ(sender["target_ip"], "10.77.0.2");
  EXPECT_EQ(sender["target_hostname"], "host-b");
  EXPECT_EQ(sender["target_endpoint_id"], receiver_id_);
  EXPECT_EQ(sender["target_endpoint_label"], "Receiver 1");
  EXPECT_EQ(sender["use_manual_ip"], false);
  auto saved = parse(read_text(a().config_dir() / "settings.json"));
  ASSERT_TRUE(saved.contains("senders") && saved["senders"].size() == 1) << saved.dump();
  EXPECT_EQ(saved["senders"][0]["target_endpoint_id"], receiver_id_);
  EXPECT_EQ(saved["senders"][0]["target_hostname"], "host-b");
  EXPECT_EQ(badge_of(a(), "sender", sender_), "Ready");

  ASSERT_TRUE(start_sender(sender_)) << badge_of(a(), "sender", sender_);
  ASSERT_TRUE(eventually([&] {
    return badge_of(b(), "receiver", "Receiver 1").rfind("1 stream", 0) == 0;
  })) << badge_of(b(), "receiver", "Receiver 1");
  rig_->keep_screenshots("streaming");

  // The tone arrives at its frequency and level. A stream just started is still settling its
  // depth, and the receiver's drift correction may play it up to 1 % slow or 3 % fast meanwhile;
  // a wrong rate anywhere on the road (44.1 against 48 kHz) lies far outside that.
  auto heard = tone_through(1000, 0.5f, 3500ms);
  ASSERT_GT(heard.size(), 48000u);
  const auto tone = measure_tone(heard);
  EXPECT_GE(tone.hz, 1000 * 0.99 - 2) << tone.glitches << " glitches";
  EXPECT_LE(tone.hz, 1000 * 1.03 + 2) << tone.glitches << " glitches";
  EXPECT_NEAR(vendaro::testing::median_tone_amplitude(heard, 1000), 0.5, 0.05);
  EXPECT_LT(vendaro::testing::median_tone_amplitude(heard, 700), 0.05);

  // Mouth to ear, measured as the latency bench does.
  auto probe = vendaro::test::run_process(
      {VENDARO_LATENCY_PROBE, "8", "a", "a.monitor", "b.monitor"}, rig_->sound().client_env(), 30s);
  static const std::regex summary(R"(median ([\d.]+) ms\s+p95 ([\d.]+) ms)");
  std::smatch match;
  if (probe.status == 0 && std::regex_search(probe.output, match, summary)) {
    figures_.mouth_to_ear = {std::stod(match[1]), std::stod(match[2])};
    auto clicks = probe.output.find("clicks ");
    figures_.mouth_to_ear_line =
        probe.output.substr(clicks, probe.output.find('\n', clicks) - clicks);
  } else {
    ADD_FAILURE() << "the latency probe failed: " << probe.output;
  }

  // The window with two devices and their streams running, at both sizes.
  for (Machine* m : {&a(), &b()}) {
    EXPECT_TRUE(rig_->keep_window_shot(*m, "streaming-960x640-" + m->name() + ".png"));
    ASSERT_EQ(m->xdotool("search --name '^Vendaro$' windowsize %@ 420 420"), 0);
    EXPECT_TRUE(wait_for(*m, "return innerWidth === 420 && innerHeight === 420", 10s));
    EXPECT_TRUE(fit(*m));
    EXPECT_TRUE(rig_->keep_window_shot(*m, "streaming-420x420-" + m->name() + ".png"));
    ASSERT_EQ(m->xdotool("search --name '^Vendaro$' windowsize %@ 960 640"), 0);
    EXPECT_TRUE(wait_for(*m, "return innerWidth === 960", 10s));
    EXPECT_TRUE(fit(*m));
  }
}

// 3. Keyboard and mouse through the pages: a connects, b allows, the codes agree, a controls b.
bool TwoMachines::input_through_the_page() {
  // b lets other devices control it, in its own device settings.
  EXPECT_TRUE(b().click_until("button(document.querySelector('.canvas-toolbar'), 'This device')",
                              "document.querySelector('.modal-dialog') !== null"));
  const std::string let = "Let other devices control this one";
  EXPECT_TRUE(
      b().click_until(checkbox(let), "(" + checkbox(let) + ").querySelector('input').checked"));
  EXPECT_TRUE(eventually([&] { return checked(b(), let); }, 10s));
  EXPECT_TRUE(close_dialog(b()));

  // a sees b can be controlled and connects.
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "device", "host-b") == "Can be controlled"; }))
      << badge_of(a(), "device", "host-b");
  EXPECT_EQ(text(a(),
                 "return node('device', 'host-b')?.querySelector('.canvas-node-action')"
                 "?.textContent"),
            "Connect");
  EXPECT_TRUE(a().click_until("node('device', 'host-b')?.querySelector('.canvas-node-action')",
                              "badge(node('device', 'host-b')) !== 'Can be controlled'"));

  // b's user is asked.
  const bool asked = eventually(
      [&] {
        auto pending = backend(b(), "get_input_status")["receiver"]["pending"];
        return pending.is_array() && !pending.empty();
      },
      20s);
  EXPECT_TRUE(asked) << backend(b(), "get_input_status").dump();
  if (!asked) return false;
  const bool dialog = wait_for(b(), "return document.querySelector('.pairing-code') !== null", 10s);
  rig_->keep_screenshots("pairing-request");
  EXPECT_TRUE(dialog) << "b's window shows no pairing request";
  if (!dialog) return false;
  const auto code_on_b = text(b(), "return document.querySelector('.pairing-code').textContent");
  EXPECT_EQ(
      text(b(), "return document.querySelector('.modal-dialog .modal-header h2')?.textContent"),
      "Allow remote control?");
  EXPECT_TRUE(b().click_until("button(document.querySelector('.modal-dialog'), 'Allow')",
                              "document.querySelector('.pairing-code') === null"));
  EXPECT_TRUE(wait_for(b(), "return document.querySelector('.pairing-code') === null", 10s));

  // a shows the same code and its user confirms it.
  EXPECT_TRUE(wait_for(a(), "return button(node('device', 'host-b'), 'Same code') !== null"))
      << badge_of(a(), "device", "host-b");
  const auto question =
      text(a(),
           "return node('device', 'host-b')?.querySelector('.canvas-node-alert strong')"
           "?.textContent");
  EXPECT_EQ(question, "Does host-b show " + code_on_b + "?");
  rig_->keep_screenshots("pairing-code");
  EXPECT_TRUE(a().click_until("button(node('device', 'host-b'), 'Same code')",
                              "button(node('device', 'host-b'), 'Same code') === null"));
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "device", "host-b") == "Connected"; }, 20s))
      << badge_of(a(), "device", "host-b");

  // Control: a's keyboard types into a focused window on b, and a's mouse moves b's pointer.
  FocusWindow focused(b().display());
  XInputDriver keyboard(a().display());
  Display* b_display = XOpenDisplay(b().display().c_str());
  EXPECT_TRUE(keyboard.ok() && b_display != nullptr);
  if (!keyboard.ok() || b_display == nullptr) return false;
  EXPECT_TRUE(a().click_until("node('device', 'host-b')?.querySelector('.canvas-node-action')",
                              "badge(node('device', 'host-b')) === 'Controlling'"));
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "device", "host-b") == "Controlling"; }))
      << badge_of(a(), "device", "host-b");
  EXPECT_EQ(badge_of(a(), "self", "host-a"), "Controlling host-b");
  focused.focus();
  rig_->keep_screenshots("controlling");

  for (int i = 0; i < 40; ++i) {
    const auto before = focused.pressed_keys().size();
    const auto t0 = Clock::now();
    keyboard.key(KEY_K, true);
    bool arrived = false;
    while (ms_since(t0) < 5000) {
      if (focused.pressed_keys().size() > before) {
        arrived = true;
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    const double ms = ms_since(t0);
    keyboard.key(KEY_K, false);
    EXPECT_TRUE(arrived) << "key " << i << " did not reach b";
    if (!arrived) break;
    figures_.key_ms.push_back(ms);
    std::this_thread::sleep_for(20ms);
  }
  const auto keys = focused.pressed_keys();
  EXPECT_TRUE(std::all_of(keys.begin(), keys.end(), [](int k) { return k == KEY_K; }));

  const auto pointer = pointer_at(b_display);
  for (int i = 0; i < 10; ++i) keyboard.move(8, 5);
  EXPECT_TRUE(eventually([&] { return pointer_at(b_display) != pointer; }, 5s));
  const auto moved = pointer_at(b_display);
  EXPECT_GT(moved.first, pointer.first);
  EXPECT_GT(moved.second, pointer.second);

  // Ctrl+Alt+Esc gives control back to a.
  for (int key : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC}) keyboard.key(key, true);
  for (int key : {KEY_ESC, KEY_LEFTALT, KEY_LEFTCTRL}) keyboard.key(key, false);
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "device", "host-b") == "Connected"; }))
      << badge_of(a(), "device", "host-b");
  EXPECT_TRUE(backend(a(), "get_input_status")["controller"]["active"].is_null());
  const auto count = focused.pressed_keys().size();
  keyboard.tap(KEY_K);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(focused.pressed_keys().size(), count) << "a key reached b after control returned";
  for (int key : {KEY_K, KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC})
    EXPECT_FALSE(key_down(b_display, key)) << "key " << key << " left held on b";
  XCloseDisplay(b_display);
  rig_->keep_screenshots("released");
  return !HasFailure();
}

// 4. Text copied on b pastes on a; an image copied on a pastes on b.
void TwoMachines::clipboard_both_ways() {
  TempDir scratch("vendaro-clipboard");
  const auto work = scratch.path();
  auto paste = [&](Machine& m, const std::string& type) {
    auto out = work / ("paste-" + m.name());
    auto child = spawn(
        {"sh", "-c",
         "xclip -o -selection clipboard -t '" + type + "' > '" + out.string() + "' 2>/dev/null"},
        {{"DISPLAY", m.display()}}, work / "xclip.log");
    child.wait(10s);
    return read_text(out);
  };
  auto copy = [&](Machine& m, const std::string& type, const std::filesystem::path& file) {
    // -quiet keeps xclip in the foreground as the selection's owner, a child of this test.
    return spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()},
                 {{"DISPLAY", m.display()}}, work / "xclip.log");
  };

  const std::string words = "copied on host-b at " + std::to_string(::getpid());
  std::ofstream(work / "text.txt") << words;
  auto text_owner = copy(b(), "UTF8_STRING", work / "text.txt");
  EXPECT_TRUE(eventually([&] { return paste(a(), "UTF8_STRING") == words; }, 20s))
      << paste(a(), "UTF8_STRING");

  auto png = random_png(200 * 1024, 7);
  {
    std::ofstream out(work / "image.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  auto image_owner = copy(a(), "image/png", work / "image.png");
  const std::string expected(png.begin(), png.end());
  EXPECT_TRUE(eventually([&] { return paste(b(), "image/png") == expected; }, 30s))
      << paste(b(), "image/png").size() << " bytes pasted of " << png.size();
  text_owner.stop();
  image_owner.stop();
}

// 5. Both restart: the streams come back on their own, b still trusts a, the canvas is as left.
void TwoMachines::restart_both(bool paired) {
  // Leave one node where the user put it.
  ASSERT_TRUE(fit(a()));
  ASSERT_TRUE(a().drag_by("node('device', 'host-b')?.querySelector('.canvas-node-label')", 30, 45));
  ASSERT_TRUE(eventually([&] {
    return parse(read_text(a().config_dir() / "settings.json"))["canvas_layout"].contains(
        "device:host-b");
  })) << read_text(a().config_dir() / "settings.json");
  std::this_thread::sleep_for(1500ms);
  const auto places_a = node_places(a());
  const auto places_b = node_places(b());
  rig_->keep_screenshots("before-restart");

  EXPECT_EQ(a().quit(), 0);
  EXPECT_EQ(b().quit(), 0);
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(b().start());
  for (Machine* m : {&a(), &b()}) {
    ASSERT_TRUE(eventually([&] { return m->page_loaded(); }, 30s)) << m->log_text();
  }
  ASSERT_TRUE(eventually([&] { return badge_of(a(), "sender", sender_) == "Streaming"; }, 30s))
      << badge_of(a(), "sender", sender_);
  ASSERT_TRUE(eventually([&] {
    return badge_of(b(), "receiver", "Receiver 1").rfind("1 stream", 0) == 0;
  })) << badge_of(b(), "receiver", "Receiver 1");
  EXPECT_TRUE(eventually([&] { return node_places(a()) == places_a; }, 15s))
      << node_places(a()).dump() << " != " << places_a.dump();
  EXPECT_TRUE(eventually([&] { return node_places(b()) == places_b; }, 15s))
      << node_places(b()).dump() << " != " << places_b.dump();

  if (paired) {
    // The link comes back without anyone being asked.
    EXPECT_TRUE(eventually(
        [&] {
          EXPECT_TRUE(backend(b(), "get_input_status")["receiver"]["pending"].empty());
          return badge_of(a(), "device", "host-b") == "Connected";
        },
        30s))
        << badge_of(a(), "device", "host-b");
    EXPECT_EQ(page(b(), "return document.querySelectorAll('.pairing-code').length"), 0);
  }
  rig_->keep_screenshots("restarted");
}

// 6. b dies while a stream runs and a key is held on a; it comes back and the stream resumes.
void TwoMachines::crash_and_return(bool paired) {
  std::optional<XInputDriver> keyboard;
  Display* b_display = XOpenDisplay(b().display().c_str());
  ASSERT_NE(b_display, nullptr);
  ASSERT_TRUE(fit(a()));
  if (paired) {
    keyboard.emplace(a().display());
    ASSERT_TRUE(a().click_until("node('device', 'host-b')?.querySelector('.canvas-node-action')",
                                "badge(node('device', 'host-b')) === 'Controlling'"));
    ASSERT_TRUE(eventually([&] { return badge_of(a(), "device", "host-b") == "Controlling"; }))
        << badge_of(a(), "device", "host-b");
    keyboard->key(KEY_A, true);
    EXPECT_TRUE(eventually([&] { return key_down(b_display, KEY_A); }, 5s))
        << "the held key never reached b";
  }

  b().crash();
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "sender", sender_) == "Connecting"; }, 20s))
      << badge_of(a(), "sender", sender_);
  if (paired) {
    EXPECT_TRUE(eventually([&] {
      auto targets = backend(a(), "get_input_status")["controller"]["targets"];
      return targets.size() == 1 && targets[0]["state"] != "connected";
    })) << backend(a(), "get_input_status")["controller"].dump();
    EXPECT_TRUE(eventually([&] { return badge_of(a(), "self", "host-a") != "Controlling host-b"; }))
        << "control stayed with the lost link";
  }
  rig_->keep_screenshots("b-crashed");

  ASSERT_TRUE(b().start());
  ASSERT_TRUE(eventually([&] { return b().page_loaded(); }, 30s)) << b().log_text();
  EXPECT_TRUE(eventually([&] { return badge_of(a(), "sender", sender_) == "Streaming"; }, 40s))
      << badge_of(a(), "sender", sender_);
  EXPECT_TRUE(eventually([&] {
    return badge_of(b(), "receiver", "Receiver 1").rfind("1 stream", 0) == 0;
  })) << badge_of(b(), "receiver", "Receiver 1");
  auto heard = tone_through(1000, 0.5f, 2500ms);
  EXPECT_NEAR(vendaro::testing::median_tone_amplitude(heard, 1000), 0.5, 0.05)
      << "the stream did not resume";
  if (paired) {
    EXPECT_TRUE(eventually(
        [&] {
          return badge_of(a(), "device", "host-b") == "Connected" ||
                 badge_of(a(), "device", "host-b") == "Controlling";
        },
        30s))
        << badge_of(a(), "device", "host-b");
    EXPECT_FALSE(key_down(b_display, KEY_A)) << "the key held on a is held on b";
    keyboard->key(KEY_A, false);
    if (badge_of(a(), "device", "host-b") == "Controlling") {
      for (int key : {KEY_LEFTCTRL, KEY_LEFTALT, KEY_ESC}) keyboard->key(key, true);
      for (int key : {KEY_ESC, KEY_LEFTALT, KEY_LEFTCTRL}) keyboard->key(key, false);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(key_down(b_display, KEY_A));
  }
  XCloseDisplay(b_display);
  rig_->keep_screenshots("b-returned");
}

// 7. Four streams and the input link up: what each process holds.
void TwoMachines::four_streams_and_memory() {
  for (int i = 0; i < 3; ++i) {
    auto label = add_loopback_sender(false);
    ASSERT_FALSE(label.empty());
    ASSERT_TRUE(fit(a()));
    ASSERT_TRUE(connect_to_b(label));
    ASSERT_TRUE(eventually([&] { return badge_of(a(), "sender", label) == "Ready"; }, 15s))
        << badge_of(a(), "sender", label);
    ASSERT_TRUE(start_sender(label)) << badge_of(a(), "sender", label);
  }
  ASSERT_TRUE(eventually([&] {
    return badge_of(b(), "receiver", "Receiver 1").rfind("4 streams", 0) == 0;
  })) << badge_of(b(), "receiver", "Receiver 1");
  std::this_thread::sleep_for(3s);
  rig_->keep_screenshots("four-streams");
  for (Machine* m : {&a(), &b()}) {
    figures_.memory[m->name()] = m->memory();
    // The back end's mappings, for a breakdown of what it holds.
    if (!figures_.memory[m->name()].empty()) {
      std::ofstream(MachineRig::artefact_dir() / (m->name() + "-back-end.smaps")) << read_text(
          "/proc/" + std::to_string(figures_.memory[m->name()].front().pid) + "/smaps");
    }
  }
}

TEST_F(TwoMachines, SetUpAndUsedThroughTheirWindows) {
  {
    SCOPED_TRACE("1. both start and find each other");
    both_start();
    if (HasFatalFailure()) return;
  }
  // The start-up bench runs only the first step, many times over.
  if (const char* only = std::getenv("VENDARO_TWO_MACHINES_START_ONLY"); only && *only) return;
  {
    SCOPED_TRACE("2. audio through the page");
    audio_through_the_page();
    if (HasFatalFailure()) return;
  }
  bool paired = false;
  {
    SCOPED_TRACE("3. keyboard and mouse through the page");
    paired = input_through_the_page();
    if (HasFatalFailure()) return;
  }
  if (paired) {
    SCOPED_TRACE("4. the clipboard both ways");
    clipboard_both_ways();
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("5. both restart");
    restart_both(paired);
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("6. b crashes and returns");
    crash_and_return(paired);
    if (HasFatalFailure()) return;
  }
  {
    SCOPED_TRACE("7. four streams and the figures");
    four_streams_and_memory();
  }
}

}  // namespace
}  // namespace vendaro::testing

#endif  // VENDARO_HAVE_GTK
