#pragma once

#include <tl/expected.hpp>

#include <memory>
#include <string>

#include "input/inject/injector.h"

namespace vendaro::input {

// Injection through the XTest extension on a connection of its own, flushed after each message
// so input leaves at once. Keys by keycode (evdev + 8); text by keysym, through a spare keycode
// mapped for the purpose when the keymap lacks a character. Spares are given back when they are
// taken for another character or when the injector goes.
//
// `display` null: DISPLAY. Errors: "No X display (DISPLAY is not set)", "Can't open the X display
// {}", "The X server has no XTEST extension".
tl::expected<InjectorPtr, std::string> open_xtest_injector(const char* display = nullptr);

}  // namespace vendaro::input
