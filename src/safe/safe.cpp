/*
 * Runs a piece of work and turns whatever it throws into one base::Error for the sink, so the
 * exception ends in Run and the calling loop can go on. The message joins the sentinel's text, the
 * given name, the thrown value and a stack listing; with no sink it is discarded.
 */
#include "safe/safe.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdlib.h>

#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace tolvanic::safe {
namespace {

// Enough frames to show the loop and the call that failed inside it; deeper stacks are cut.
constexpr int kMaxFrames = 64;

std::string stackText() {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one allocated block, so freeing the array frees the strings too. It
  // gives null when memory runs out, and each frame then prints as "?".
  std::unique_ptr<char*, decltype(&::free)> symbols(::backtrace_symbols(frames, count), &::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += symbols ? symbols.get()[i] : "?";
    text += '\n';
  }
  return text;
}

std::string currentTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &::free);
  // When demangling fails, the raw type name is still returned.
  return status == 0 && name ? name.get() : type->name();
}

// Must be called inside a catch handler: it rethrows the exception in flight to name it.
std::string currentPanicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const base::Error& e) {
    return e.message();
  } catch (const char* text) {
    return text != nullptr ? text : "<nil>";
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "exception of type " + currentTypeName();
  }
}

}  // namespace

const base::Error& PanicSentinel() {
  static const base::Error sentinel("goroutine panic");
  return sentinel;
}

void Run(std::string_view name, const ErrorSink& sink, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // A std::runtime_error("disk") under the name "reporter" gives "goroutine panic in reporter:
    // disk", then one line per frame.
    std::string message = PanicSentinel().message();
    message += " in ";
    message += name;
    message += ": ";
    message += currentPanicValue();
    message += '\n';
    message += stackText();
    if (sink) sink(base::Error(std::move(message), PanicSentinel()));
  }
}

}  // namespace tolvanic::safe
