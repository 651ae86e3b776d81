// Fuzzes the reader of a store's settings.json with the input as the file's
// text: the JSON parse, then the reading of its keys (ParseSettings). A
// text is either refused with the library's own error (CloudError, code
// 0x80040307) or read into settings; anything else, or a crash, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "cloudmgr/common/Errors.h"
#include "cloudmgr/local/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return 0;
  try {
    const cloudmgr::StoreSettings settings = cloudmgr::ParseSettings(json);
    if (settings.expirationTime > cloudmgr::kNeverExpires) std::abort();
    for (const auto &[type, link] : settings.links) {
      if (type < 0 || type > 0xFFFF) std::abort();
    }
  } catch (const cloudmgr::CloudError &e) {
    if (e.hr() != cloudmgr::kFormatChanged) {
      std::fprintf(stderr, "invariant broken: refused with %x\n",
                   static_cast<unsigned>(e.hr()));
      std::abort();
    }
  }
  return 0;
}
