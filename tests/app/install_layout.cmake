# Installs the build into an empty prefix and checks the installed layout: the program, the
# mark that makes it an installed (updatable) program, the menu entry naming the program by
# its full path, the entry's icon in every size, and the engine folders and the ngrok helper's
# (without its source folder's build and git files).
# Arguments: -DBUILD_DIR=<build folder> -DPREFIX=<empty folder to install into>
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${installed}")
endif()
foreach(file bin/mirvel share/mirvel/installed share/applications/mirvel.desktop)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(size 16 24 32 48 64 128 256)
  if(NOT EXISTS "${PREFIX}/share/icons/hicolor/${size}x${size}/apps/mirvel.png")
    message(FATAL_ERROR "no ${size}x${size} icon")
  endif()
endforeach()
file(READ "${PREFIX}/share/applications/mirvel.desktop" entry)
foreach(line "[Desktop Entry]" "Type=Application" "Name=Mirvel" "Exec=\"${PREFIX}/bin/mirvel\""
             "Icon=mirvel")
  string(FIND "${entry}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the menu entry lacks the line ${line}:\n${entry}")
  endif()
endforeach()
foreach(engine engine engine-gpu)
  if(EXISTS "${BUILD_DIR}/share/mirvel/${engine}/whisper-server" AND
     NOT EXISTS "${PREFIX}/share/mirvel/${engine}/whisper-server")
    message(FATAL_ERROR "the ${engine} folder was not installed")
  endif()
endforeach()
if(NOT EXISTS "${PREFIX}/share/mirvel/tunnel-sidecar/tunnel-sidecar.js")
  message(FATAL_ERROR "the ngrok helper was not installed")
endif()
foreach(file CMakeLists.txt .gitignore)
  if(EXISTS "${PREFIX}/share/mirvel/tunnel-sidecar/${file}")
    message(FATAL_ERROR "the ngrok helper's folder carries its source folder's ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
