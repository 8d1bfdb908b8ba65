# The test build runs everything under AddressSanitizer and UndefinedBehaviorSanitizer; a report
# from either stops the process so that ctest sees the failure.
if(PLIM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
