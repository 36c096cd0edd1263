# cmake -DDIR=generated_dir -DBUCKET_DIR=dir -DCOUNT=n -P EncoreGeneratedBuckets.cmake
# Spreads the unit files and the registry of a generated directory over COUNT
# aggregate sources. Each include carries the file's digest, so a bucket
# changes (and is recompiled) exactly when one of its files changed; an
# unchanged bucket is not touched, which keeps its object file up to date.
file(GLOB units RELATIVE "${DIR}" "${DIR}/generated_unit_*.cpp")
list(FILTER units INCLUDE REGEX "^generated_unit_[0-9]+\\.cpp$")
list(SORT units)
set(files generated_registry.cpp ${units})

math(EXPR last "${COUNT} - 1")
foreach(k RANGE ${last})
  set(content_${k} "// Generated: units of ${DIR}\n")
endforeach()
set(i 0)
foreach(name ${files})
  math(EXPR k "${i} % ${COUNT}")
  file(SHA256 "${DIR}/${name}" digest)
  string(APPEND content_${k} "#include \"${DIR}/${name}\" // ${digest}\n")
  math(EXPR i "${i} + 1")
endforeach()

file(MAKE_DIRECTORY "${BUCKET_DIR}")
foreach(k RANGE ${last})
  set(path "${BUCKET_DIR}/bucket_${k}.cpp")
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL content_${k})
    file(WRITE "${path}" "${content_${k}}")
  endif()
endforeach()
