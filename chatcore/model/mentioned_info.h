// Who a message mentions. The primary form is the one inside content JSON;
// the alternate form also carries "isMentionedMe".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VeskIM {

enum MentionedType : std::int32_t {
  kMentionNone = 0,
  kMentionAll = 1,
  kMentionUsers = 2,  // userIdList names the mentioned users
};

class MentionedInfo {
 public:
  virtual ~MentionedInfo() = default;
  // Empty text when `type` is 0.
  virtual std::string encode() const;
  // Reads "type", appends every string of "userIdList", reads
  // "mentionedContent".
  virtual void decode(const std::string& json);
  virtual std::string encodeAlternate() const;
  virtual void decodeAlternate(const std::string& json);

  std::int32_t type = kMentionNone;
  std::vector<std::string> userIdList;
  std::string mentionedContent;
  bool isMentionedMe = false;

 private:
  std::string encodeForm(bool alternate) const;
  void decodeForm(const std::string& json, bool alternate);
};

bool operator==(const MentionedInfo& a, const MentionedInfo& b);

}  // namespace VeskIM
