// sys: whether the default bundle adds anything to the default certificate directory, apart,
// so tests can hand it a bundle and a directory of their own.
#pragma once

#include <string>

namespace tolvanic::sys {

// A directory lookup tries "<hash>.0", "<hash>.1", ... until one is missing; a subject with
// more certificates than this is taken for one the directory may lack.
inline constexpr int kMaxHashLinks = 64;

// Returns whether every certificate in the PEM bundle is also in the directory, behind one of
// the hash links its lookup reads ("<subject hash>.<n>"), with the same trust settings: then
// reading the bundle would add nothing the directory does not give. A bundle that cannot be
// opened (nor read, so) adds nothing. Returns false when any certificate is missing or differs,
// the bundle cannot be read to its end, or `dir` names a list of directories.
bool bundleLinkedInDirectory(const std::string& bundle, const std::string& dir);

}  // namespace tolvanic::sys
