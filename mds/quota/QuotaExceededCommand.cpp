/*
 * Answers the debug query by consuming one word stream in two steps. QuotaExceededCommand takes
 * the first word as the target id and finds the store; processOpQuotaExceeded then reads on from
 * there. Errors come back as answer text, like results.
 */
#include "mds/quota/QuotaExceededCommand.h"

#include <list>
#include <memory>

#include "common/toolkit/StringTk.h"
#include "mds/quota/ExceededQuotaPerOsd.h"

namespace DebugInfo {

std::string processOpQuotaExceeded(std::istringstream& words, const ExceededQuotaStore& store) {
  // A label that is still null marks a missing argument, so the defaults below never select a set
  // by themselves.
  const char* type_label = nullptr;
  const char* limit_label = nullptr;
  QuotaDataType type = QuotaDataType::kUser;
  QuotaLimitType limit = QuotaLimitType::kSize;
  std::string word;
  // Unknown and empty words are skipped, and the last match of a kind wins: "uid gid size" lists
  // groups over size.
  while (std::getline(words, word, ' ')) {
    if (word == "uid") {
      type = QuotaDataType::kUser;
      type_label = "User";
    } else if (word == "gid") {
      type = QuotaDataType::kGroup;
      type_label = "Group";
    } else if (word == "size") {
      limit = QuotaLimitType::kSize;
      limit_label = "file size";
    } else if (word == "inode") {
      limit = QuotaLimitType::kInode;
      limit_label = "inode";
    }
  }
  if (type_label == nullptr) return "Invalid or missing quota data type argument.";
  if (limit_label == nullptr) return "Invalid or missing quota limit type argument.";

  std::list<uint32_t> ids;
  store.GetExceededQuota(&ids, type, limit);
  std::string out = std::string(type_label) + " IDs with exceeded " + limit_label + " quota:\n";
  for (uint32_t id : ids) out += StringTk::UIntToStr(id) + "\n";
  return out;
}

std::string QuotaExceededCommand(std::istringstream& words, const ExceededQuotaPerOsd& stores,
                                 bool quota_enforcement) {
  std::string id_text;
  std::getline(words, id_text, ' ');
  const auto osd_id = static_cast<uint16_t>(StringTk::StrToUInt(id_text));
  // Tested before the lookup, so an unknown id gets this answer too while enforcement is off.
  if (!quota_enforcement) {
    return "No quota exceeded IDs on this storage daemon because quota enforcement isdisabled.";
  }
  // Holding this pointer keeps the store alive during the listing, even if the target is removed
  // meanwhile.
  std::shared_ptr<ExceededQuotaStore> store = stores.get(osd_id);
  if (!store) return "Could not access exceeded quota store, unknow osd id.";
  return processOpQuotaExceeded(words, *store);
}

}  // namespace DebugInfo
