# The 48 files of the web front end (app/frontend). The build and the frontend tests fail when
# any of them is missing or empty: the start-up check covers only the 33 the app cannot start
# without, and a missing module would break the page's imports.
set(QUILO_FRONTEND_TREE
    Inter-LICENSE.txt
    InterVariable.ttf
    app.js
    appearance.mjs
    auth-apple.svg
    auth-google.svg
    auth-lock.svg
    auth-telegram.svg
    camera.mjs
    compact-entry.mjs
    favicon.ico
    flags/br.png
    flags/de.svg
    flags/fr.svg
    flags/gb.svg
    flags/jp.svg
    flags/mk.png
    flags/nl.svg
    flags/se.svg
    flags/tr.svg
    globe-land.json
    globe.mjs
    globe.svg
    holographic-world.json
    home-traffic.mjs
    index.html
    login-request.mjs
    map-motion.mjs
    map.mjs
    mobile-chevron-right.svg
    mobile-controls-LICENSE.txt
    mobile-person.svg
    mobile-settings.svg
    power.svg
    presentation.mjs
    problem-report.mjs
    quick-auth.mjs
    quilo-mark.svg
    route.mjs
    signal-mark.svg
    signal.generated.css
    site-select.mjs
    style.css
    updates.mjs
    vendor/qr-encoder.manifest.json
    vendor/qr-encoder.mjs
    window-chrome.mjs
    world-countries.json
)

# Script mode: cmake -DFOLDER=<app/frontend> -P check-tree.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  set(_bad)
  foreach(_f IN LISTS QUILO_FRONTEND_TREE)
    if(NOT EXISTS "${FOLDER}/${_f}" OR IS_DIRECTORY "${FOLDER}/${_f}")
      list(APPEND _bad "${_f} (missing)")
    else()
      file(SIZE "${FOLDER}/${_f}" _size)
      if(_size EQUAL 0)
        list(APPEND _bad "${_f} (empty)")
      endif()
    endif()
  endforeach()
  if(_bad)
    list(JOIN _bad ", " _text)
    message(FATAL_ERROR "the front end is incomplete: ${_text}")
  endif()
endif()
