# The on-device translation manager over Apertium.
parlune_app_library(parlune_on_device_translation_manager
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/OnDeviceTranslationServices.cpp ${CMAKE_CURRENT_SOURCE_DIR}/TranslationManager.cpp
  LIBS parlune_async parlune_on_device_translation parlune_natural_language QCoro6::Core)

parlune_qttest(on_device_translation_manager_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/TranslationManagerTest.cpp
  LIBS parlune_on_device_translation_manager parlune_on_device_translation_fake)
