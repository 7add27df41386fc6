# cmake -DLINKS=<file> -DPROGRAM=<vksupdatectl> -DNM=<nm> -P vksupdatectl_links.cmake
# Fails when vksupdatectl links the service's frame (vks_core), its state (vks_state), its
# queues (vks_pipeline) or the service itself, or when the program holds their code.
cmake_minimum_required(VERSION 3.25)
file(READ ${LINKS} links)
string(STRIP "${links}" links)
message(STATUS "vksupdatectl links: ${links}")

set(failed FALSE)
# The walk must have found the libraries the program does use, or it proves nothing.
foreach(needed IN ITEMS vks_serverclient vks_settings vks_software vks_pel vks_base)
  if(NOT needed IN_LIST links)
    message(SEND_ERROR "expected library ${needed} is missing from the link list")
    set(failed TRUE)
  endif()
endforeach()
foreach(banned IN ITEMS vks_core vks_state vks_pipeline vks_service vks_xmlrpc)
  if(banned IN_LIST links)
    message(SEND_ERROR "vksupdatectl links ${banned}")
    set(failed TRUE)
  endif()
endforeach()

execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}: ${nm_result}")
endif()
# Code the program must hold, so that an empty symbol list cannot pass.
foreach(needed IN ITEMS "vks::ConnectionInfo::load()" "vks::SoftwareWebservice::getProduktListe"
                        "vks::UpdateRunner::")
  string(FIND "${symbols}" "${needed}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "symbol ${needed} is missing from ${PROGRAM}")
    set(failed TRUE)
  endif()
endforeach()
# One class of each library that must stay out.
foreach(banned IN ITEMS "vks::DataProvider::" "vks::AbstractWindowsService::"
                        "vks::FolderHandler::" "vks::ServiceMessageSender::" "vks::UpdateManager::"
                        "vks::VKUpdateWindowsService::")
  string(FIND "${symbols}" "${banned}" at)
  if(NOT at EQUAL -1)
    message(SEND_ERROR "${PROGRAM} holds ${banned}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "vksupdatectl links the service's frame or state")
endif()
