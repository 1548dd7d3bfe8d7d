# Clients of the cloud recognition and translation service, over QtWebSockets and QtNetwork on the
# main thread's event loop.
find_package(Qt6 6.4 REQUIRED COMPONENTS Network WebSockets)
find_package(QCoro6 REQUIRED COMPONENTS Core Network WebSockets)
parlune_app_library(parlune_cloud
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/CloudAudioEncoding.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/CloudEndpoint.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/CloudSocketSupport.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OpenAITranscriptionError.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OpenAITranscriptionManager.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OpenAITranscriptionRefinementManager.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OpenAIRealtimeTranslationManager.cpp
  LIBS Qt6::Network Qt6::WebSockets QCoro6::Core QCoro6::Network QCoro6::WebSockets)

parlune_qttest(cloud_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/CloudTestMain.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/CloudAudioEncodingTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/LoopbackRealtimeServer.h
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/OpenAITranscriptionManagerTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/OpenAITranscriptionRefinementManagerTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/OpenAIRealtimeTranslationManagerTest.cpp
  LIBS parlune_cloud
  LABELS integration)
