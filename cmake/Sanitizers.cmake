# Applies to every target of the tree, third-party headers included, so the whole process is instrumented.
if(MORVEL_SANITIZE STREQUAL "address")
  # vptr checks misfire on inline library code that GTK and WebKit, built without them, call into.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(MORVEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(MORVEL_SANITIZE)
  message(FATAL_ERROR "MORVEL_SANITIZE must be address or thread, not ${MORVEL_SANITIZE}")
endif()
