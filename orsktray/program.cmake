# The tray program: start-up and single instance, menu and icon, controller.
# Included by this folder's CMake file after the IPC library.

# The dialog plug-in loader, shared with the uninstaller library.
add_library(guiloader STATIC guiloader/guiloader.cpp guiloader/guiloader.h)
target_include_directories(guiloader PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/guiloader)
target_link_libraries(guiloader PUBLIC guiinterface Qt5::Widgets)

# The program's parts that do not speak to the service: menu and icon,
# single instance, message words, reboot-reason hand-over.
file(GLOB ORSKTRAY_SHELL_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/app/*.h
     ${CMAKE_CURRENT_SOURCE_DIR}/view/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/view/*.h)
list(FILTER ORSKTRAY_SHELL_SOURCES EXCLUDE REGEX "marrowfenagentapp")
add_library(orsktrayshell STATIC ${ORSKTRAY_SHELL_SOURCES})
target_include_directories(orsktrayshell PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/app ${CMAKE_CURRENT_SOURCE_DIR}/view)
target_link_libraries(orsktrayshell PUBLIC guiinterface Qt5::Widgets Qt5::Network)

# The controller and the application object, for the program and tests.
file(GLOB ORSKTRAY_CORE_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/app/marrowfenagentapp.*
     ${CMAKE_CURRENT_SOURCE_DIR}/controller/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/controller/*.h)
add_library(orsktraycore STATIC ${ORSKTRAY_CORE_SOURCES})
target_include_directories(orsktraycore PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/controller)
target_link_libraries(orsktraycore PUBLIC
  orsktrayshell orsktrayipc agentscrambler agentregistry agentaccounts agentinetsettings
  guiloader guiinterface Qt5::Widgets Qt5::Network)

# Resources: the tray images, the sound and the Russian catalogue. The
# images whose paths the dialog plug-in's bundle holds as well (the frame,
# the logos, the tray icons) are the plug-in's own files, so a path shows
# the same picture whichever bundle answers for it.
qt5_add_translation(ORSKTRAY_QM_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/translations/Marrowfen_ru_RU.ts)
set(ORSKTRAY_RESOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources)
set(ORSKTRAY_SHARED_DIR ${PROJECT_SOURCE_DIR}/gui/resources)
file(GLOB_RECURSE ORSKTRAY_RESOURCES CONFIGURE_DEPENDS RELATIVE ${ORSKTRAY_RESOURCE_DIR}
     ${ORSKTRAY_RESOURCE_DIR}/images/* ${ORSKTRAY_RESOURCE_DIR}/sounds/*)
file(GLOB ORSKTRAY_SHARED_ICONS CONFIGURE_DEPENDS RELATIVE ${ORSKTRAY_SHARED_DIR}
     ${ORSKTRAY_SHARED_DIR}/images/icons_16x16/*.png)
set(ORSKTRAY_SHARED_IMAGES images/windowFrame.png images/orsk_logo_47x48.png
    images/orsk_logo_97x98.png ${ORSKTRAY_SHARED_ICONS})
set(ORSKTRAY_QRC_ENTRIES "")
foreach(item IN LISTS ORSKTRAY_RESOURCES)
  list(APPEND ORSKTRAY_QRC_ENTRIES "${item}|${ORSKTRAY_RESOURCE_DIR}/${item}")
endforeach()
foreach(item IN LISTS ORSKTRAY_SHARED_IMAGES)
  list(APPEND ORSKTRAY_QRC_ENTRIES "${item}|${ORSKTRAY_SHARED_DIR}/${item}")
endforeach()
list(SORT ORSKTRAY_QRC_ENTRIES)
set(ORSKTRAY_QRC_TEXT "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
set(ORSKTRAY_RESOURCE_FILES "")
foreach(entry IN LISTS ORSKTRAY_QRC_ENTRIES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 alias)
  list(GET parts 1 file)
  string(APPEND ORSKTRAY_QRC_TEXT "  <file alias=\"${alias}\">${file}</file>\n")
  list(APPEND ORSKTRAY_RESOURCE_FILES ${file})
endforeach()
foreach(qm IN LISTS ORSKTRAY_QM_FILES)
  get_filename_component(qm_name ${qm} NAME)
  string(APPEND ORSKTRAY_QRC_TEXT "  <file alias=\"translations/${qm_name}\">${qm}</file>\n")
endforeach()
string(APPEND ORSKTRAY_QRC_TEXT "</qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/orsktray.qrc CONTENT "${ORSKTRAY_QRC_TEXT}")
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/qrc_orsktray.cpp
  COMMAND Qt5::rcc --name orsktray -o ${CMAKE_CURRENT_BINARY_DIR}/qrc_orsktray.cpp
          ${CMAKE_CURRENT_BINARY_DIR}/orsktray.qrc
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/orsktray.qrc ${ORSKTRAY_RESOURCE_FILES} ${ORSKTRAY_QM_FILES}
  COMMENT "Building the tray program's resource bundle"
  VERBATIM)
add_library(orsktrayresources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/qrc_orsktray.cpp)
set_target_properties(orsktrayresources PROPERTIES AUTORCC OFF AUTOMOC OFF)

add_executable(orsktray main.cpp $<TARGET_OBJECTS:orsktrayresources>)
target_link_libraries(orsktray PRIVATE orsktraycore)
# The dialog plug-in is loaded beside the program: build it with it.
add_dependencies(orsktray Gui)
