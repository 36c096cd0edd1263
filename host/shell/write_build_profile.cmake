# Writes the game host's build profile: the digest of the executable the build
# recompiled fills its edition's slot, the other slot takes OTHER_DIGEST.
#   cmake -DELF=... -DOUT=... -DMODULE=... -DIMPORTS=... -DEDITION=ja|en
#         [-DOTHER_DIGEST=...] -P write_build_profile.cmake
file(SHA256 "${ELF}" digest)
if(EDITION STREQUAL "en")
  set(ja "${OTHER_DIGEST}")
  set(en "${digest}")
else()
  set(ja "${digest}")
  set(en "${OTHER_DIGEST}")
endif()
file(WRITE "${OUT}" "// Written by the build from ${ELF}; not edited by hand.
#include \"host/shell/boot_profile.hpp\"

namespace orv {
BuildProfile build_profile() { return BuildProfile{{\"${ja}\", \"${en}\"}, \"${MODULE}\", ${IMPORTS}}; }
} // namespace orv
")
