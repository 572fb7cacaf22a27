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

hcy_setting(ElevationHelper "pkexec" "Program that runs a command with administrator rights")
hcy_setting(UrlOpener "xdg-open" "Program that opens an http or https link")
hcy_setting(FolderChooser "zenity --file-selection --directory" "Command that asks the user for a folder")
hcy_setting(Proxy "" "HTTP proxy for the program's requests (libcurl proxy syntax); empty for none")
hcy_setting(SharedUserDataFolder "/var/tmp/Shared" "Folder shared by all users of the machine")
hcy_setting(PatchServiceHost "patch.halcyra.net" "Host of the patch service, after the region label")
hcy_setting(RedirectServiceHost "redirect.halcyra.net" "Host of the redirect service behind the error help links")
hcy_setting(ReportIntakeHost "reports.halcyra.net" "Host of the analytics report intake")
hcy_setting(ReportIntakePort "3724" "Port of the analytics report intake")
hcy_setting(ReportIntakePath "/submit/HCY_APP" "Path that analytics reports are posted to")
hcy_setting(AnalyticsHost "" "Host (optionally :port) of the web-analytics pixel; empty sends no page views")
hcy_setting(AnalyticsAccount "" "Web-analytics account the page views are recorded for; empty sends none")
hcy_setting(AnalyticsSiteDomain "" "Site domain of the web-analytics hits, after the region label")
hcy_setting(AnalyticsDomainHash "" "Domain-hash number of the web-analytics cookie parameter")

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${PROJECT_BINARY_DIR}/generated/build_settings.h" @ONLY)
add_library(hcy_settings INTERFACE)
target_include_directories(hcy_settings INTERFACE "${PROJECT_BINARY_DIR}/generated")
