# The page's build output, embedded into the program as a generated C++ table.
#
# At every build, cmake/embed_ui.cmake decides where the page comes from:
#   - ui/node_modules present: the page is built with Vite into <build>/ui-dist (rebuilt only
#     when a file under ui/ changed), so every build directory has its own output;
#   - otherwise a ready ui/dist folder (scripts/build.sh or a release tarball) is taken as is;
#   - otherwise the table is empty and the window shows a notice instead of the page.
# The generated source is rewritten only when its content changes.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)

add_executable(vendaro_embed_assets ${CMAKE_SOURCE_DIR}/scripts/embed_assets.cpp)
target_include_directories(vendaro_embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(vendaro_embed_assets PRIVATE ${VENDARO_WARNINGS})
target_link_libraries(vendaro_embed_assets PRIVATE PkgConfig::BROTLIENC PkgConfig::SODIUM)

set(VENDARO_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/config/frontend_assets_data.cpp)
find_program(VENDARO_NPM npm)

# Runs at every build; the table is a restat byproduct, so an unchanged page compiles nothing.
add_custom_target(vendaro_assets
  BYPRODUCTS ${VENDARO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DUI_DIR=${CMAKE_SOURCE_DIR}/ui
    -DOUT_DIR=${CMAKE_BINARY_DIR}/ui-dist
    -DNPM=${VENDARO_NPM}
    -DEMBED=$<TARGET_FILE:vendaro_embed_assets>
    -DOUTPUT=${VENDARO_ASSETS_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/embed_ui.cmake
  DEPENDS vendaro_embed_assets
  COMMENT "Embedding the page"
  VERBATIM)
set_source_files_properties(${VENDARO_ASSETS_CPP} PROPERTIES GENERATED TRUE)
set(VENDARO_ASSET_SOURCES ${VENDARO_ASSETS_CPP})
