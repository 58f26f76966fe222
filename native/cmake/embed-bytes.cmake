# cmake -DINPUT=file -DOUTPUT=file.cpp -P embed-bytes.cmake
# Writes the input's bytes as zoph::generated::kMessageTemplate / kMessageTemplateSize.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace zoph::generated {\n"
  "extern const unsigned char kMessageTemplate[];\n"
  "extern const std::size_t kMessageTemplateSize;\n"
  "const unsigned char kMessageTemplate[] = {\n${bytes}0x00};\n"
  "const std::size_t kMessageTemplateSize = ${size};\n"
  "}  // namespace zoph::generated\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
