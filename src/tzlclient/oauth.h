// OAuth clients registered with the platform, the tokens issued to them, and
// the relying parties of the platform's OpenID Connect provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "com/json.h"

namespace mv::tzlclient {

// The grant through which GetOAuthToken trades the session's access token
// for a token of an OAuth client.
inline constexpr std::string_view kJWTBearerGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Every member is always written.
struct OAuthClient {
  std::string ClientName;               // "client_name"
  std::string ClientID;                 // "client_id"
  std::vector<std::string> GrantTypes;  // "grant_types"
  bool operator==(const OAuthClient&) const = default;
};
MV_JSON_DECLARE(OAuthClient)

// Every member is always written. AccessToken and RefreshToken are
// credentials: never log them.
struct OAuthToken {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  int64_t ExpiresIn = 0;     // "expires_in", seconds
  std::string RefreshToken;  // "refresh_token"
  bool operator==(const OAuthToken&) const = default;
};
MV_JSON_DECLARE(OAuthToken)

// Every member is left out when empty. ClientSecret is a credential.
struct OIDCRelyingParty {
  std::string ID;                         // "id"
  std::string ClientName;                 // "clientName"
  std::string ClientID;                   // "clientId"
  std::string ClientSecret;               // "clientSecret"
  std::vector<std::string> RedirectURIs;  // "redirectUris"
  std::vector<std::string> Scope;         // "scope"
  bool operator==(const OIDCRelyingParty&) const = default;
};
MV_JSON_DECLARE(OIDCRelyingParty)

}  // namespace mv::tzlclient
