# The ThreadSanitizer build (KANUV_TSAN, scripts/run-tsan-tests.sh): only the
# tests of the concurrency promises (socket sets, TLS connections, sequencers,
# the configuration store, tracing, threads, the compressor pool, the dispatcher,
# the reverse-channel handshake, the broker and proxy port tables, the broker
# registration, the message handler registry, the store-and-forward stores, the file-transfer server's file work, the
# tunnel-completion notifier, the lingering close), each executable
# made of just the test files it runs, so that this second build stays small.
function(kanuv_tsan_test name libs)
  set(_src)
  foreach(p IN LISTS ARGN)
    file(GLOB _g CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${p})
    # A moved or renamed test file must not silently drop out of this build.
    if(NOT _g)
      message(FATAL_ERROR "TsanTests.cmake: ${p} matches no file")
    endif()
    list(APPEND _src ${_g})
  endforeach()
  kanuv_gtest(${name} ${_src} LIBS ${libs})
endfunction()

kanuv_tsan_test(test_kapaxnet "kasec;kapax" platform/KaPaxNet/SocketSet_tTest.cpp
                platform/KaPaxNet/SocketSetTurnsTest.cpp platform/KaPaxNet/LingeringClose_tTest.cpp)
kanuv_tsan_test(test_kasec "kasec;kapax" platform/KaSec/*.cpp)
kanuv_tsan_test(test_kapaxconfig "kasec;kapax" platform/KaPaxConfig/*.cpp)
kanuv_tsan_test(test_kapaxtrc "kasec;kapax" platform/KaPaxTrc/*.cpp)
kanuv_tsan_test(test_kapaxthread "kasec;kapax" platform/KaPaxThread/*.cpp)
kanuv_tsan_test(test_kapaxio "kasec;kapax" platform/KaPaxIo/DeflaterInflaterTest.cpp)
kanuv_tsan_test(test_kanuvhttp kanuv KaNuvHttp/message/*SequencerTest.cpp KaNuvHttp/message/BufferedConnectionTest.cpp
                KaNuvHttp/message/MemoryBodyStressTest.cpp
                KaNuvHttp/client/HttpClientStressTest.cpp KaNuvHttp/server/HttpServerImplTest.cpp
                KaNuvHttp/client/HttpAuthCacheTest.cpp KaNuvHttp/client/HttpReverseConnectionPoolStressTest.cpp
                KaNuvHttp/client/HttpReversePoolWaitStressTest.cpp
                KaNuvHttp/client/UriResolversStressTest.cpp KaNuvHttp/dispatcher/Dis*Test.cpp
                KaNuvHttp/dispatcher/Dispatcher*Test.cpp
                KaNuvHttp/dispatcher/NUVReverseChannelHandlerTest.cpp KaNuvHttp/dispatcher/NUVReverseChannelStressTest.cpp
                KaNuvHttp/dispatcher/ReverseChannelHandshakeStressTest.cpp
                platform/KaSec/TestPki.cpp
                platform/KaSec/FdConnection.cpp KaNuvHttp/support/OwnSockets.cpp)
kanuv_tsan_test(test_kanuvcb kanuv KaNuvCb/*StressTest.cpp)
kanuv_tsan_test(test_kanuvcore kanuv KaNuvCore/MigrateConfigTest.cpp KaNuvCore/*Trace*Test.cpp)
kanuv_tsan_test(test_kanuvrpc kanuv KaNuvRpc/RpcServerHandlerTest.cpp KaNuvRpc/RpcServerStressTest.cpp)
kanuv_tsan_test(test_kanuvmsg kanuv KaNuvMsg/*StressTest.cpp)
kanuv_tsan_test(test_kanuvsnf kanuv KaNuvSnf/*StressTest.cpp KaNuvSnf/DeliverySchedulerTest.cpp
                KaNuvSnf/DeliveryQueueHandlerTest.cpp KaNuvSnf/SnfQueueItemsTest.cpp KaNuvSnf/SnfBufferedRequestTest.cpp KaNuvSnf/RequestStatusTest.cpp
                KaNuvSnf/KeyListTest.cpp KaNuvSnf/SnfStoreTest.cpp KaNuvSnf/SnfClientTest.cpp KaNuvSnf/QueueWorkerTest.cpp)
kanuv_tsan_test(test_kanuvfx kanuv KaNuvFx/FxServerStressTest.cpp KaNuvFx/FxFileOpsStressTest.cpp
                KaNuvFx/FxClientStressTest.cpp)
kanuv_tsan_test(test_kapaxcodeset "kasec;kapax" platform/KaPaxCodeset/Encoder_tTest.cpp)
kanuv_tsan_test(test_kanuvrc kanuv KaNuvRc/RcHandlerTest.cpp KaNuvRc/RCProxyListStressTest.cpp
                KaNuvRc/RACEstablisherStressTest.cpp KaNuvRc/RCPortStressTest.cpp
                KaNuvRc/ReverseChannelNotifierTest.cpp platform/KaSec/TestPki.cpp platform/KaSec/FdConnection.cpp)
