// reporter: delivering one cycle's evidence through the spool. Kept messages go first, oldest
// first and at most spool::kReplayPerCycle of them; the cycle's own message follows only when
// nothing older is waiting, so the platform receives messages in the order they were made.
#pragma once

#include <string>

#include "base/error.h"
#include "httputil/request.h"
#include "spool/spool.h"

namespace tolvanic::reporter {

// Posts the evidence body to `url`, replaying kept messages first when `spool` holds any.
// Returns true when the body was accepted, false when it was kept behind older messages with
// nothing failing, or the error of the cycle (the body is then kept when it was not delivered
// and the spool can take it). With no spool it is one plain post. Prints the spool's lines.
[[nodiscard]] base::Result<bool> deliverEvidence(const std::string& url, const std::string& body,
                                                 spool::Spool* spool,
                                                 const httputil::Transport& transport);

}  // namespace tolvanic::reporter
