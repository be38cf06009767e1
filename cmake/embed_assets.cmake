# Embeds the web interface into the program.
#
# zp_embed_web_assets(<sources variable>) sets the variable to the generated
# sources to compile into the core library:
#   - one translation unit per file, written by the host tool zp_web_embed
#     (tools/embed): its bytes, a gzip copy made once at build time (kept when
#     smaller) and its content hash; an asset is also served under a name that
#     carries the hash, and a page has its references rewritten to those names
#     (so a page is regenerated when any asset changes);
#   - a table of every page and asset, regenerated at configure time (files
#     added or removed under rudozori/assets re-run the configure step).
#
# Pages are rudozori/assets/pages/<name>.html, served by name. Every other file
# under rudozori/assets is served as /assets/<path relative to rudozori/assets>.
# rudozori/assets/vendor.txt lists third-party files installed by npm, one per
# line: "<path under node_modules> <served path>"; '#' starts a comment.

set(ZP_EMBED_TABLE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/zp_web_assets_table.cpp.in")

function(zp_embed_web_assets out_var)
  set(assets_dir "${CMAKE_SOURCE_DIR}/rudozori/assets")
  set(vendor_list "${assets_dir}/vendor.txt")
  set(node_modules "${CMAKE_SOURCE_DIR}/node_modules")
  set(gen_dir "${CMAKE_BINARY_DIR}/generated/web_assets")
  file(MAKE_DIRECTORY "${gen_dir}")

  # (kind, source file, served path or page name) triples, in table order.
  set(kinds "")
  set(inputs "")
  set(names "")

  file(GLOB_RECURSE own_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE "${assets_dir}" "${assets_dir}/*")
  list(SORT own_files)
  foreach(rel IN LISTS own_files)
    get_filename_component(base "${rel}" NAME)
    # The vendor list is build input, not content; dot files and editor
    # leftovers are never served.
    if(rel STREQUAL "vendor.txt" OR base MATCHES "^\\." OR base MATCHES "~$")
      continue()
    endif()
    if(rel MATCHES "^pages/([^/]+)\\.html$")
      list(APPEND kinds page)
      list(APPEND names "${CMAKE_MATCH_1}")
    else()
      list(APPEND kinds asset)
      list(APPEND names "/assets/${rel}")
    endif()
    list(APPEND inputs "${assets_dir}/${rel}")
  endforeach()

  if(EXISTS "${vendor_list}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${vendor_list}")
    file(STRINGS "${vendor_list}" vendor_lines)
    foreach(line IN LISTS vendor_lines)
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      endif()
      string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)$" matched "${line}")
      if(NOT matched)
        message(FATAL_ERROR "rudozori/assets/vendor.txt: expected "
                            "\"<path under node_modules> <served path>\", got \"${line}\"")
      endif()
      set(module_path "${CMAKE_MATCH_1}")
      set(served "${CMAKE_MATCH_2}")
      if(NOT served MATCHES "^/assets/")
        message(FATAL_ERROR "rudozori/assets/vendor.txt: the served path \"${served}\" "
                            "must begin with /assets/")
      endif()
      if(NOT IS_DIRECTORY "${node_modules}")
        message(FATAL_ERROR "The web interface needs npm packages (rudozori/assets/vendor.txt) "
                            "but ${node_modules} does not exist. Run scripts/setup.sh first.")
      endif()
      if(NOT EXISTS "${node_modules}/${module_path}")
        message(FATAL_ERROR "rudozori/assets/vendor.txt names ${module_path}, which is not in "
                            "${node_modules}. Run scripts/setup.sh to install the npm packages.")
      endif()
      list(APPEND kinds asset)
      list(APPEND names "${served}")
      list(APPEND inputs "${node_modules}/${module_path}")
    endforeach()
  endif()

  # Served paths must be unique, or one file would hide another.
  set(seen "")
  foreach(name IN LISTS names)
    if(name IN_LIST seen)
      message(FATAL_ERROR "Two web interface files are served as \"${name}\"")
    endif()
    list(APPEND seen "${name}")
  endforeach()

  # The tool that writes each file's translation unit. It runs on the build
  # machine, and so is built like the rest of the program.
  add_executable(zp_web_embed "${CMAKE_SOURCE_DIR}/tools/embed/zp_web_embed.cpp")
  target_link_libraries(zp_web_embed PRIVATE ZLIB::ZLIB ${MBEDCRYPTO_LIB})

  # Every asset with its file, for the pages' references to hashed names.
  set(manifest_text "")
  list(LENGTH inputs count)
  set(asset_inputs "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET kinds ${i} kind)
      if(kind STREQUAL "asset")
        list(GET names ${i} name)
        list(GET inputs ${i} input)
        string(APPEND manifest_text "${name}\t${input}\n")
        list(APPEND asset_inputs "${input}")
      endif()
    endforeach()
  endif()
  set(manifest "${gen_dir}/assets.manifest")
  file(CONFIGURE OUTPUT "${manifest}" CONTENT "${manifest_text}" @ONLY)

  set(sources "")
  set(ZP_WEB_ASSET_DECLS "")
  set(ZP_WEB_ASSET_ROWS "")
  set(ZP_WEB_PAGE_ROWS "")
  set(ZP_WEB_ASSET_COUNT 0)
  set(ZP_WEB_PAGE_COUNT 0)
  if(count GREATER 0)
    foreach(i RANGE ${last})
      list(GET kinds ${i} kind)
      list(GET names ${i} name)
      list(GET inputs ${i} input)
      set(symbol "zp_web_embedded_${i}")
      set(output "${gen_dir}/${symbol}.cpp")
      set(depends "${input}" zp_web_embed)
      if(kind STREQUAL "page")
        list(APPEND depends "${manifest}" ${asset_inputs})
      endif()
      add_custom_command(
        OUTPUT "${output}"
        COMMAND zp_web_embed --input "${input}" --output "${output}" --symbol "${symbol}"
                --name "${name}" --kind "${kind}" --manifest "${manifest}"
        DEPENDS ${depends}
        COMMENT "Embedding ${name}"
        VERBATIM)
      list(APPEND sources "${output}")
      string(APPEND ZP_WEB_ASSET_DECLS "extern const zp_web_asset ${symbol};\n")
      if(kind STREQUAL "page")
        string(APPEND ZP_WEB_PAGE_ROWS "    &${symbol},\n")
        math(EXPR ZP_WEB_PAGE_COUNT "${ZP_WEB_PAGE_COUNT} + 1")
      else()
        string(APPEND ZP_WEB_ASSET_ROWS "    &${symbol},\n")
        math(EXPR ZP_WEB_ASSET_COUNT "${ZP_WEB_ASSET_COUNT} + 1")
      endif()
    endforeach()
  endif()

  set(table "${gen_dir}/zp_web_assets_table.cpp")
  configure_file("${ZP_EMBED_TABLE_TEMPLATE}" "${table}" @ONLY)
  list(APPEND sources "${table}")
  # The bytes are one long string literal per file.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
  set(${out_var} "${sources}" PARENT_SCOPE)
endfunction()
