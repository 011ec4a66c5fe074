if(WEXA_SANITIZE)
    add_compile_options(-fsanitize=${WEXA_SANITIZE} -fno-omit-frame-pointer)
    if(WEXA_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=all)
        if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
            # clang 14 cannot emit the function-type check's prologue data for coroutines
            # ("Cannot represent a difference across sections"); that check covers calls
            # through mistyped function pointers, which C++ code of ours does not make.
            add_compile_options(-fno-sanitize=function)
        endif()
    endif()
    if(WEXA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC 12 warns that TSan does not model std::atomic_thread_fence, which Asio puts
        # around every handler it runs; what those fences order is mutex-protected anyway.
        add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=${WEXA_SANITIZE})
endif()
if(WEXA_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "the fuzz targets need clang++ (cmake --preset fuzz)")
    endif()
    # Coverage feedback in every library the fuzz targets link; the targets themselves add
    # -fsanitize=fuzzer, which brings libFuzzer's main.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()
