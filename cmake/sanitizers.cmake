if(WEXA_SANITIZE)
    add_compile_options(-fsanitize=${WEXA_SANITIZE} -fno-omit-frame-pointer)
    if(WEXA_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=all)
    endif()
    if(WEXA_SANITIZE MATCHES "thread")
        # GCC 12 warns that TSan does not model std::atomic_thread_fence, which Asio puts
        # around every handler it runs; what those fences order is mutex-protected anyway.
        add_compile_options(-Wno-tsan)
    endif()
    add_link_options(-fsanitize=${WEXA_SANITIZE})
endif()
