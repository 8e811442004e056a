// Common base of the records that have a JSON text form.
#pragma once

#include <string>

namespace VeskIM {

class SerializableObject {
 public:
  // The record's JSON text (compact, members in the documented order).
  virtual std::string serialize() const = 0;
  // Fills the record from JSON text; text that is not a JSON object changes
  // nothing, missing members keep their current values.
  virtual void unserialize(const std::string& json) = 0;
  virtual ~SerializableObject() = default;
};

}  // namespace VeskIM
