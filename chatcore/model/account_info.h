// A public-service account.
#pragma once

#include <cstdint>
#include <string>

#include "chatcore/model/serializable_object.h"

namespace VeskIM {

class AccountInfo : public SerializableObject {
 public:
  // Always all five members: "aType", "aId", "aName", "aUri", "aExtra".
  std::string serialize() const override;
  void unserialize(const std::string& json) override;
  ~AccountInfo() override = default;

  std::int32_t aType = 0;
  std::string aId;
  std::string aName;
  std::string aUri;
  std::string aExtra;
};

}  // namespace VeskIM
