// safe: the panic guard. A fault that escapes guarded work as an exception becomes an error
// value handed to an error sink; the guard itself always returns normally.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace tolvanic::safe {

// Receives the error built for a caught fault. Throughout the agent it records into the one
// last-error register.
using ErrorSink = std::function<void(const base::Error&)>;

// Returns the panic sentinel: the one error whose message is "goroutine panic". Every error
// built by Run carries it as its cause.
const base::Error& PanicSentinel();

// Runs the work on the calling thread. When an exception escapes it, Run stops the unwinding
// and hands the sink (if any) an error whose message is
//   "goroutine panic in NAME: VALUE\n" followed by the call-stack text taken at the catch,
// where VALUE is what() of a std::exception, the message of a thrown base::Error, a thrown
// text itself, or "exception of type T" for anything else. Run then returns normally; the
// work is not retried. Run keeps no shared state: guards may run on several threads at once.
void Run(std::string_view name, const ErrorSink& sink, const std::function<void()>& work);

}  // namespace tolvanic::safe
