# Batches of a target's sources compiled as one translation unit (a unity
# build). Our files spend most of their compile in the headers they share
# with their neighbours (Asio, Beast, the engine's, Qt's): four files of the
# meeting library took 86 s of processor time one by one and 40 s as one
# batch, four of the command handlers 67 s and 26 s, and about as much
# memory as the largest of them alone. A source is a batch's by its place in
# SOURCES; one that carries compile settings of its own (definitions,
# options), is generated, or whose names clash with a neighbour's where the
# clash is the point, is given SKIP_UNITY_BUILD_INCLUSION or left out by its
# properties, and compiles alone.
#
# The batches are written here rather than by CMake's UNITY_BUILD, whose
# batch files include each source by its absolute path: a clone in another
# folder then hashes to other batches, and the compiler cache (which makes
# the paths of the command line relative to the clone) missed every object
# of a CI run in a new folder. These include each source by its path
# relative to the batch file, so every clone's batch is the same text.
#
# Most of our files name their log target kTarget in an anonymous
# namespace; in a batch the first one's would clash with the next one's, so
# the batch spells each file's under a name of its own. (A header that
# declares a kTarget of its own would then name another constant in each
# file that includes it, and fails to compile there: such a header names
# its constant after its module.) Clang-tidy analyses every source alone
# with its batch's command (tests/checks/tidy/run_tidy.py), so a source that
# compiles only after its neighbours' includes fails there.
#   tavix_unity(TARGET SIZE WHAT [RENAME_LOG_TARGET])
# WHAT names the sources in the batch's first line; RENAME_LOG_TARGET spells
# each file's kTarget under a name of its own (the product's batches).
function(tavix_unity target size what)
  set(rename OFF)
  if("RENAME_LOG_TARGET" IN_LIST ARGN)
    set(rename ON)
  endif()
  # The sources are known once the folder has added them all, and
  # SKIP_UNITY_BUILD_INCLUSION and per-source settings are set after the
  # calls that name them. (A deferred call reads its arguments when it runs,
  # so the values are written into the call now.)
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL tavix_unity_write_batches [[${target}]] [[${size}]] [[${what}]] ${rename})")
  # g++ takes the files a batch includes for headers, and warns where a
  # template of external linkage is instantiated with a type of an anonymous
  # namespace there, as it would in a real header.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(tavix_unity_write_batches target size what rename)
  get_target_property(sources ${target} SOURCES)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(batched "")
  set(seen "")
  set(text "")
  set(in_batch 0)
  set(index 0)
  set(batches "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    set(alone OFF)
    foreach(property IN ITEMS SKIP_UNITY_BUILD_INCLUSION GENERATED COMPILE_DEFINITIONS COMPILE_OPTIONS
                              COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${source}" ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # Parts of one executable may each name a shared source; it is one file
    # of the target, compiled once.
    if(path IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${path}")
    file(RELATIVE_PATH relative "${dir}" "${path}")
    if(rename)
      string(APPEND text "#undef kTarget\n#define kTarget tavix_batch_kTarget_${in_batch}\n")
    endif()
    string(APPEND text "#include \"${relative}\"\n")
    list(APPEND batched "${source}")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL size)
      tavix_unity_write_batch("${dir}/batch_${index}.cpp" "${what}" "${text}" ${rename})
      list(APPEND batches "${dir}/batch_${index}.cpp")
      math(EXPR index "${index} + 1")
      set(text "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    tavix_unity_write_batch("${dir}/batch_${index}.cpp" "${what}" "${text}" ${rename})
    list(APPEND batches "${dir}/batch_${index}.cpp")
  endif()
  if(batched)
    # The batched files stay in the target (an editor and the depfiles
    # still see them) but compile only through their batch.
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
  endif()
endfunction()

# Rewritten only when its text changes, so a new configure recompiles
# nothing.
function(tavix_unity_write_batch file what text rename)
  if(rename)
    string(APPEND text "#undef kTarget\n")
  endif()
  set(text "/* Written by the build: a batch of ${what} compiled as one. */\n${text}")
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()
