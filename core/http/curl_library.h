// libcurl, loaded on the first exchange instead of at program start.
//
// A program that never makes an HTTPS request (the service while idle, the launcher) maps
// neither libcurl nor the dozen libraries it pulls in. The first caller loads it once for the
// process and runs its global initialisation; a library that cannot be loaded or lacks a
// function fails that exchange and every later one with the same error, and nothing is retried.
// Only this package's transport uses it.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace quilo::http {

// The libcurl functions the transport calls, bound from the loaded library.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
};

// The library could not be loaded or lacks a function; the loader's message follows.
inline const base::Error ErrClientLibrary = base::Error::New("HTTPS client library unavailable");

// Loads and initialises libcurl on the first call; the same result for every later call.
// Thread-safe.
base::Result<const CurlLibrary*> LoadCurl();

// The library a successful LoadCurl returned. Only for code that runs after one.
const CurlLibrary& Curl();

}  // namespace quilo::http
