# Project-wide compile options. Warnings apply to our own targets only (ruded_options).
add_library(ruded_options INTERFACE)
target_compile_options(ruded_options INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wformat=2
  $<$<BOOL:${RUDED_WERROR}>:-Werror>
  # libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer, which clang
  # reports at our call sites; GCC, which builds the default preset, still reports our own
  # uses of deprecated declarations.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>
  # GCC 12 inlines Asio's coroutine frame allocator, which pairs its own operator new and
  # delete, and then reports the pair as mismatched: a false positive in every file that
  # runs a coroutine (and in the allocation-counting benchmark, whose replaced operator
  # new hands out what free() releases).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_compile_definitions(ruded_options INTERFACE
  RUDED_APP_IDENTIFIER="${RUDED_APP_IDENTIFIER}"
  RUDED_APP_VERSION="${PROJECT_VERSION}")

if(RUDED_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
else()
  # Hardening as for a release build.
  add_compile_options(-fstack-protector-strong)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
add_link_options(-Wl,--as-needed)
