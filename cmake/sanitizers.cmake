# ORVAK_SANITIZE=address,undefined or ORVAK_SANITIZE=thread builds everything with those sanitizers.
set(ORVAK_SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined | thread)")
if(ORVAK_SANITIZE)
  add_compile_options(-fsanitize=${ORVAK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVAK_SANITIZE})
  add_compile_definitions(ORVAK_SANITIZED=1)
  # An AddressSanitizer program linked as a position-independent executable spends half of its
  # start-up (0.3 s here) applying a million relative relocations; the end-to-end suites start the
  # programs hundreds of times. Linked at a fixed address, the same objects start in half the time.
  if(ORVAK_SANITIZE MATCHES "address" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_link_options(-no-pie)
  endif()
endif()
