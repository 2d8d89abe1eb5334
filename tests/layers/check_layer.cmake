# Compiles probes in one library's include context (cmake -P):
#   COMPILER  the C++ compiler
#   INCLUDES  the library's include directories, separated by "|"
#   DEFINES   its compile definitions, separated by "|"
#   OWN       a header of the library: a probe including it must compile
#   ABOVE     headers of higher layers, separated by "|": a probe including one must fail,
#             the header not being found
#   WORK      a folder for the probes
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" defines "${DEFINES}")
string(REPLACE "|" ";" above "${ABOVE}")
set(flags -std=c++20 -fsyntax-only)
foreach(dir IN LISTS includes)
  list(APPEND flags "-I${dir}")
endforeach()
foreach(def IN LISTS defines)
  list(APPEND flags "-D${def}")
endforeach()
file(MAKE_DIRECTORY "${WORK}")

# Compiles a probe including `header`; sets <rc>_var and <out>_var.
function(probe header rc_var out_var)
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${WORK}/${name}.cpp")
  file(WRITE "${source}" "#include \"${header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND "${COMPILER}" ${flags} "${source}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${rc_var} "${rc}" PARENT_SCOPE)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

probe("${OWN}" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the library's own header ${OWN} does not compile in its context:\n${out}")
endif()
foreach(header IN LISTS above)
  probe("${header}" rc out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${header}, a header of a higher layer, compiles in this library's context")
  endif()
  string(FIND "${out}" "${header}" named)
  if(named EQUAL -1 OR NOT out MATCHES "No such file or directory|file not found")
    message(FATAL_ERROR "${header} failed for another reason than not being found:\n${out}")
  endif()
  message(STATUS "${header}: not found, as it should be")
endforeach()
