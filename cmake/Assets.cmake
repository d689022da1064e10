# The program finds its icons beside its executable (or a few folders above it, which only works
# for build folders inside the checkout). Every folder that holds executables gets its own copy,
# made again whenever an icon is added, changed or removed.
file(GLOB_RECURSE VELMORA_ASSET_FILES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/icons/* ${PROJECT_SOURCE_DIR}/resources/*)
# The list itself is a dependency too, rewritten only when it changes: a removed file makes the
# copies run again though every remaining file is older than them.
string(REPLACE ";" "\n" velmora_asset_list "${VELMORA_ASSET_FILES}")
set(VELMORA_ASSET_LIST_FILE ${CMAKE_BINARY_DIR}/asset-files.txt)
file(CONFIGURE OUTPUT ${VELMORA_ASSET_LIST_FILE} CONTENT "${velmora_asset_list}\n")

# Copies icons/ and resources/ into the current binary folder, the one the executables defined
# here are written to, as the target `name`; executables depend on it with add_dependencies.
function(velmora_assets_beside_executables name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(stamp ${dir}/assets.stamp)
  add_custom_command(OUTPUT ${stamp}
    # Removed first, so an icon deleted from the checkout does not linger in the copy.
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}/icons ${dir}/resources
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/icons ${dir}/icons
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources ${dir}/resources
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${VELMORA_ASSET_FILES} ${VELMORA_ASSET_LIST_FILE}
    COMMENT "Copying icons and resources to ${dir}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${stamp})
endfunction()
