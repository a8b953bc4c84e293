/*
 * Reads identifiers in a fixed order, joins them with separators and hashes the text. A reader's
 * failure is absorbed here, not passed up, so a result still comes back. Order, trimming and
 * separators all enter the hash: changing one gives existing hosts a new value.
 */
#include "fingerprint/fingerprint.h"

#include <string_view>

#include "base/file.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fingerprint/fingerprint_internal.h"
#include "fingerprint/rootfs_internal.h"

namespace tolvanic::fingerprint {

Fingerprint compute(const std::vector<Source>& sources) {
  Fingerprint result;
  std::string joined;
  for (size_t i = 0; i < sources.size(); ++i) {
    // The separator goes in before the read, so a missing source still holds its place: with only
    // the second found, as abc, the text is |abc|.
    if (i > 0) joined += '|';
    base::Result<std::string> value = sources[i].read();
    if (!value) continue;
    std::string_view trimmed = base::TrimSpace(*value);
    if (trimmed.empty()) continue;
    joined += trimmed;
    result.Sources.push_back(sources[i].name);
  }
  result.Value = base::Sha256Hex(joined);
  return result;
}

base::Result<std::string> readDMIUUID(const sys::HostRoot& root) {
  auto text = base::ReadFile(root.Path("/sys/class/dmi/id/product_uuid"));
  if (!text) return base::Fail(text.error());
  return std::string(base::TrimSpace(*text));
}

base::Result<std::string> readMachineID(const sys::HostRoot& root) {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = base::ReadFile(root.Path(path));
    if (!text) continue;
    std::string_view trimmed = base::TrimSpace(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return base::Fail("machine-id not found");
}

Fingerprint Compute(const sys::HostRoot& root) {
  return compute({
      {"dmi_uuid", [&] { return readDMIUUID(root); }},
      {"machine_id", [&] { return readMachineID(root); }},
      {"fs_uuid", [&] { return readRootFSUUID(root); }},
  });
}

}  // namespace tolvanic::fingerprint
