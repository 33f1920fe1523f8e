# ORVAK_SANITIZE=address,undefined or ORVAK_SANITIZE=thread builds everything with those sanitizers.
set(ORVAK_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ORVAK_SANITIZE)
  add_compile_options(-fsanitize=${ORVAK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVAK_SANITIZE})
  add_compile_definitions(ORVAK_SANITIZED=1)
endif()
