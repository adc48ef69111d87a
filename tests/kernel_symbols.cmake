# Fails when an object file compiled for one instruction set (the norvex_isa objects) defines a
# weak, unique or indirect symbol. Such a symbol (an inline function, a template instance, a
# static local's guard) has copies in other objects too, and the linker keeps any one of them:
# if it kept this copy, code running on a CPU without the instruction set would call it.
# Kernel files keep their code in unnamed namespaces and export plain functions only.
#
#   cmake -DNM=nm "-DOBJECTS=a.o|b.o" -P kernel_symbols.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
if(NOT objects)
  message(FATAL_ERROR "no kernel objects given")
endif()
set(bad "")
foreach(object ${objects})
  execute_process(COMMAND ${NM} --defined-only ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  foreach(line ${lines})
    # DW.ref.__gxx_personality_v0 is a data word holding the address of the C++ runtime's
    # personality routine (in objects with unwind tables, e.g. the sanitizer build's): the same
    # in every object, no code of the instruction set.
    if(line MATCHES "^[0-9a-fA-F]* [WVuiwv] " AND
       NOT line MATCHES " DW\\.ref\\.__gxx_personality_v0$")
      string(APPEND bad "\n  ${object}: ${line}")
    endif()
  endforeach()
  message(STATUS "checked ${object}")
endforeach()
if(bad)
  message(FATAL_ERROR "kernel objects define symbols the linker may merge:${bad}")
endif()
