# cmake -DREADME=... -DINSTALLING=... -DSAMPLES=... -DKIND=... -DOUTPUT=... -P make_guide.cmake
# The guide a package ships: the README's introduction, the package's own words on installing,
# then the README's usage, less what only a developer's checkout has (the demo script, building,
# pictures that are not shipped).
file(READ ${README} readme)
file(READ ${INSTALLING} installing)

function(section_end text from out)
  string(SUBSTRING "${text}" ${from} -1 rest)
  string(FIND "${rest}" "\n## " next_chapter)
  string(FIND "${rest}" "\n### " next_section)
  set(end -1)
  foreach(candidate ${next_chapter} ${next_section})
    if(candidate GREATER 0 AND (end EQUAL -1 OR candidate LESS end))
      set(end ${candidate})
    endif()
  endforeach()
  if(end EQUAL -1)
    string(LENGTH "${text}" length)
    set(${out} ${length} PARENT_SCOPE)
  else()
    math(EXPR end "${from} + ${end}")
    set(${out} ${end} PARENT_SCOPE)
  endif()
endfunction()

string(FIND "${readme}" "\n## Set up" intro_end)
string(FIND "${readme}" "\n## Usage" usage_start)
string(FIND "${readme}" "\n## Windows" usage_end)
if(intro_end EQUAL -1 OR usage_start EQUAL -1 OR usage_end EQUAL -1)
  message(FATAL_ERROR "README.md lacks the Set up, Usage or Windows chapter the guide is cut from")
endif()
string(SUBSTRING "${readme}" 0 ${intro_end} intro)
math(EXPR usage_length "${usage_end} - ${usage_start}")
string(SUBSTRING "${readme}" ${usage_start} ${usage_length} usage)

set(cut_sections "### A demo without hardware" "### Installing")
# The Windows packages hold no simulator: it needs a pseudo-terminal.
if(KIND STREQUAL "windows")
  list(APPEND cut_sections "### Try it without hardware")
  string(REGEX REPLACE
         "\\(`picupload`\\), a command-line twin for scripts \\(`picupload-cli`\\) and a chip[ \n]simulator \\(`picboot-sim`\\) for tests and demos without hardware"
         "(`picupload`) and a command-line twin for scripts (`picupload-cli`)" intro "${intro}")
endif()
foreach(heading ${cut_sections})
  string(FIND "${usage}" "\n${heading}" start)
  if(start EQUAL -1)
    continue()
  endif()
  math(EXPR after "${start} + 1")
  section_end("${usage}" ${after} end)
  string(SUBSTRING "${usage}" 0 ${start} before)
  string(SUBSTRING "${usage}" ${end} -1 rest)
  set(usage "${before}${rest}")
endforeach()
# Pictures are not shipped.
string(REGEX REPLACE "\n!\\[[^\n]*\\]\\([^\n]*\\)\n" "\n" usage "${usage}")
string(REPLACE " (`docs/performance.md`)" "" usage "${usage}")

# The checkout's samples are where the package put them.
string(REPLACE "tests/fixtures/" "${SAMPLES}" usage "${usage}")

set(guide "${intro}\n${installing}${usage}")
# What a package's user cannot follow must not reach the guide unnoticed.
set(not_shipped "scripts/" "build/" "docs/" "cmake --" "tests/")
if(KIND STREQUAL "windows")
  list(APPEND not_shipped "picboot-sim")
endif()
foreach(developer_only ${not_shipped})
  string(FIND "${guide}" "${developer_only}" found)
  if(NOT found EQUAL -1)
    string(SUBSTRING "${guide}" ${found} 60 context)
    message(FATAL_ERROR "the shipped guide would mention ${developer_only}: ...${context}...")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${guide}")
