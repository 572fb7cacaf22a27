# Build-time defaults of the program's settings. Each setting has one name,
# used both as the CMake cache variable HCY_SETTING_<name> and as the key of
# the bundle's Info.plist that overrides it at run time.
#
#   hcy_setting(<name> <default> <description>)

set(_hcy_settings_entries "")

macro(hcy_setting name default doc)
  set(HCY_SETTING_${name} "${default}" CACHE STRING "${doc}")
  string(REPLACE "\\" "\\\\" _v "${HCY_SETTING_${name}}")
  string(REPLACE "\"" "\\\"" _v "${_v}")
  string(APPEND _hcy_settings_entries "    {\"${name}\", \"${_v}\"},\n")
endmacro()

hcy_setting(ElevationHelper "pkexec" "Program that runs a command with administrator rights in its own place, as pkexec does: called as <helper> <program> <arguments>, it execs the program by its path, passes no descriptor but the standard streams on, and exits 126 when dismissed and 127 when refused or failed")
hcy_setting(UrlOpener "xdg-open" "Program that opens an http or https link")
hcy_setting(FolderChooser "zenity --file-selection --directory" "Command that asks the user for a folder")
hcy_setting(Proxy "" "HTTP proxy for the program's requests (libcurl proxy syntax); empty for none")
hcy_setting(SharedUserDataFolder "/var/tmp/Shared" "Folder shared by all users of the machine")
hcy_setting(PatchServiceHost "patch.halcyra.net" "Host of the patch service, after the region label (an address takes none)")
hcy_setting(PatchServicePort "1119" "Port of the patch service")
hcy_setting(RedirectServiceHost "redirect.halcyra.net" "Host of the redirect service behind the error help links")
hcy_setting(ReportIntakeHost "reports.halcyra.net" "Host of the analytics report intake")
hcy_setting(ReportIntakePort "3724" "Port of the analytics report intake")
hcy_setting(ReportIntakePath "/submit/HCY_APP" "Path that analytics reports are posted to")
hcy_setting(AnalyticsHost "" "Host (optionally :port) of the web-analytics pixel; empty sends no page views")
hcy_setting(AnalyticsAccount "" "Web-analytics account the page views are recorded for; empty sends none")
hcy_setting(AnalyticsSiteDomain "" "Site domain of the web-analytics hits, after the region label")
hcy_setting(AnalyticsDomainHash "" "Domain-hash number of the web-analytics cookie parameter")
# The public key that downloaded setup and agent packages must be signed
# with: "<modulus hex>:<exponent hex>", most significant digit first. Only
# the public half exists here; the packages' signer holds the private key.
hcy_setting(PackageVerificationKey
  "b4bbf54a748a57bf3c49276466e1afb4b65e6ca52186913845d5979db80f29b6517a0f9bc3eaff848629cf894167b9b248bcbc2f1d604c2203a026dd6a16b03fbd6a6422e897f08f467e801ffa70b36ea7afab96c146ec0ae6a8b7a72f380d63c2086dbf564f68f9a7a61523979270062e3e8e82ef7c226ec1b05dcdd3437c7fc845a46cc19019c7acfe92ce60452290e532d874fdb04979a1be3a38ba6fa5b2db8d70e929c123c51d878dc891c9f23d836b8dfcdfa8ffd194b7da01cf6d70939fc6b2a8912786c6c24814424ea660f37a6d6b9275c452f3182b3bb998098c5c806073a933ede6df0efac8c1e148a773f1717526d136d3a5b27f8c9f77e48a05:10001"
  "Public RSA key that authenticates downloaded packages, as <modulus hex>:<exponent hex>")

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${PROJECT_BINARY_DIR}/generated/build_settings.h" @ONLY)
add_library(hcy_settings INTERFACE)
target_include_directories(hcy_settings INTERFACE "${PROJECT_BINARY_DIR}/generated")
