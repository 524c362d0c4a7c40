# Run as cmake -P: writes the package's copyright file OUTPUT from the configured TEMPLATE, with
# the licence of the charting library that the web folder bundles (LICENSE, from its npm
# package) as the text of the MIT stanza, in the form the copyright format wants.
file(READ ${TEMPLATE} text)
file(READ ${LICENSE} licence)
if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]*)")
  message(FATAL_ERROR "${LICENSE} names no copyright holder")
endif()
string(REPLACE "%UPLOT_COPYRIGHT%" "${CMAKE_MATCH_1}" text "${text}")
string(REGEX REPLACE "\n+$" "" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")
string(REGEX REPLACE "\n \n" "\n .\n" licence "${licence}")
file(WRITE ${OUTPUT} "${text}${licence}\n")
