# cmake -DIN=file -DOUT=file.cpp -DSYM=name -P embed.cmake
# Writes a translation unit that carries the bytes of IN as a constant array.
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUT}"
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n"
"extern const unsigned char ${SYM}[];\nextern const std::size_t ${SYM}_size;\n"
"const unsigned char ${SYM}[] = {${bytes}0x00};\n"
"const std::size_t ${SYM}_size = ${size};\n")
