# cmake -DIN=<descriptor set> -DOUT=<cpp> -P embed_descriptor.cmake
# Writes the serialized descriptor set as a byte array the library links in.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT} "// Generated from CSMsg.proto at build time; do not edit.\n"
  "#include <cstddef>\n#include <cstdint>\n"
  "namespace VeskCloud {\n"
  "extern const uint8_t kCSMsgDescriptorSet[] = {\n  ${bytes}\n};\n"
  "extern const size_t kCSMsgDescriptorSetSize = ${size};\n"
  "}  // namespace VeskCloud\n")
