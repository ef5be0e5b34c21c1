# The layers, as the build keeps them: each library sees only the headers of what it may use.
# Every layer has an include tree in the build directory, made at configure time of symbolic
# links into the source, so that every include keeps its spelling from the repository root
# ("pc/comport.h", "pc/linux/net/netline.h") while a header the layer may not use is simply
# not there: including one fails to build. Tests, tools, benchmarks and fuzz targets see the
# whole source tree.
#
#   program (capture > config > screen, serial > list)  ->  pc/ services (VARNOX_PC_SERVICES)
#   pc/linux                                             ->  pc/ (every header of pc/)
#   pc/ parts                                            ->  pc/ alone
set(VARNOX_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

# The headers of pc/ the program is written against: the operations it calls, none of the
# machine's records (those are the parts' headers, for pc/, its backends and the tests).
set(VARNOX_PC_SERVICES
    pc/clock.h pc/dos.h pc/keyboard.h pc/machine.h pc/notice.h pc/platform.h pc/ports.h
    pc/power.h pc/timer.h pc/usage.h pc/video.h)

# varnox_layer_tree(NAME [DIRS dir...] [HEADERS path-or-glob...]): the include tree NAME, with
# the source directories DIRS linked whole and the HEADERS (from the source root) one by one.
function(varnox_layer_tree name)
  cmake_parse_arguments(L "" "" "DIRS;HEADERS" ${ARGN})
  set(root ${VARNOX_LAYERS_DIR}/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(d ${L_DIRS})
    get_filename_component(parent ${root}/${d} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${d} ${root}/${d} SYMBOLIC)
  endforeach()
  foreach(h ${L_HEADERS})
    # A glob is looked at again at every build, so a header added later is linked then.
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${h})
    foreach(f ${found})
      get_filename_component(parent ${root}/${f} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${f} ${root}/${f} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# varnox_layer(TARGET NAME): TARGET compiles against the include tree NAME alone.
function(varnox_layer target name)
  target_include_directories(${target} PRIVATE ${VARNOX_LAYERS_DIR}/${name})
endfunction()

varnox_layer_tree(pc HEADERS pc/*.h)
varnox_layer_tree(pc_linux HEADERS pc/*.h DIRS pc/linux)
varnox_layer_tree(list DIRS list)
varnox_layer_tree(screen DIRS list screen HEADERS ${VARNOX_PC_SERVICES})
varnox_layer_tree(serial DIRS serial HEADERS ${VARNOX_PC_SERVICES})
varnox_layer_tree(config DIRS list screen serial config HEADERS ${VARNOX_PC_SERVICES})
varnox_layer_tree(capture DIRS list screen serial config capture HEADERS ${VARNOX_PC_SERVICES})
