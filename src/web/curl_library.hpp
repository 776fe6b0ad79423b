// libcurl, loaded when the first outbound request is made rather than when the program starts:
// it and the libraries it pulls in take a good part of the program's start-up, and the server
// answers its first requests without it. Only its header is used when building. After this
// header, a call such as curl_easy_init() goes through the loaded table, so the code reads as
// libcurl's own documentation shows it. Include it instead of <curl/curl.h>, after every other
// header: curl_easy_setopt and curl_easy_getinfo are then plain variadic functions (libcurl's
// type-checking macros would stand in the way of the table).
#pragma once

#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

// Every function of libcurl the server calls.
#define TALVO_CURL_FUNCTIONS(X) \
  X(curl_global_init)           \
  X(curl_easy_init)             \
  X(curl_easy_cleanup)          \
  X(curl_easy_setopt)           \
  X(curl_easy_getinfo)          \
  X(curl_easy_perform)          \
  X(curl_easy_strerror)         \
  X(curl_slist_append)          \
  X(curl_slist_free_all)        \
  X(curl_share_init)            \
  X(curl_share_setopt)          \
  X(curl_share_cleanup)

namespace talvo::web {

struct CurlLibrary {
#define TALVO_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  TALVO_CURL_FUNCTIONS(TALVO_CURL_MEMBER)
#undef TALVO_CURL_MEMBER
};

// The loaded functions, with libcurl's global set-up done once before any of them is handed
// out, whichever thread calls first. Throws when the library cannot be loaded or lacks a
// function, naming its Debian package, on that call and every later one.
const CurlLibrary& curl_library();

}  // namespace talvo::web

#ifndef TALVO_CURL_LOADER
// curl.h makes these three macros that only check the count of arguments.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt
#define curl_global_init ::talvo::web::curl_library().curl_global_init
#define curl_easy_init ::talvo::web::curl_library().curl_easy_init
#define curl_easy_cleanup ::talvo::web::curl_library().curl_easy_cleanup
#define curl_easy_setopt ::talvo::web::curl_library().curl_easy_setopt
#define curl_easy_getinfo ::talvo::web::curl_library().curl_easy_getinfo
#define curl_easy_perform ::talvo::web::curl_library().curl_easy_perform
#define curl_easy_strerror ::talvo::web::curl_library().curl_easy_strerror
#define curl_slist_append ::talvo::web::curl_library().curl_slist_append
#define curl_slist_free_all ::talvo::web::curl_library().curl_slist_free_all
#define curl_share_init ::talvo::web::curl_library().curl_share_init
#define curl_share_setopt ::talvo::web::curl_library().curl_share_setopt
#define curl_share_cleanup ::talvo::web::curl_library().curl_share_cleanup
#endif
