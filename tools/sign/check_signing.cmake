# Signs INPUT with the development certificate, checks the signature, then changes one byte of
# the signed copy and checks that the signature no longer holds.
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${SIGN}" sign --cert "${CERT}" --key "${KEY}" "${INPUT}" "${WORK}/signed"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "signing failed: ${rc}")
endif()
execute_process(COMMAND "${SIGN}" verify --roots "${ROOTS}" "${WORK}/signed" RESULT_VARIABLE rc
                OUTPUT_VARIABLE subject)
if(NOT rc EQUAL 0 OR NOT subject MATCHES "Quilo Development Publisher")
  message(FATAL_ERROR "signed file does not verify: ${rc} ${subject}")
endif()
file(COPY_FILE "${WORK}/signed" "${WORK}/altered")
execute_process(
  COMMAND sh -c "b=$(od -An -tx1 -j100 -N1 \"$0\" | tr -d ' '); \
if [ \"$b\" = 00 ]; then printf '\\001'; else printf '\\000'; fi | \
dd of=\"$0\" bs=1 seek=100 conv=notrunc 2>/dev/null" "${WORK}/altered"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not alter the copy")
endif()
execute_process(COMMAND "${SIGN}" verify --roots "${ROOTS}" "${WORK}/altered" RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a file altered by one byte still verifies")
endif()
message(STATUS "altered copy refused: ${err}")
