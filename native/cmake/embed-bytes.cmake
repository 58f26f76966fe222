# cmake -DINPUT=file -DOUTPUT=file.cpp [-DSYMBOL=kName] -P embed-bytes.cmake
# Writes the input's bytes as zoph::generated::<SYMBOL> / <SYMBOL>Size (kMessageTemplate by default).
if(NOT SYMBOL)
  set(SYMBOL kMessageTemplate)
endif()
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace zoph::generated {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}Size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}0x00};\n"
  "const std::size_t ${SYMBOL}Size = ${size};\n"
  "}  // namespace zoph::generated\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
