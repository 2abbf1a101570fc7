/*
 * Turns a status code into its reason phrase, with a general phrase by range for codes not listed.
 * The result points to a string literal, so it stays valid and must not be freed.
 */
#include "http_status.hpp"

namespace uwb_sim {

const char *status_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // For example 206 and 307 both give "OK", 418 gives "Client Error" and 599 gives
            // "Server Error".
            return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

}  // namespace uwb_sim
