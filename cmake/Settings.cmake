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
hcy_setting(SharedUserDataFolder "/var/tmp/Shared" "Folder shared by all users of the machine")
hcy_setting(PatchServiceHost "patch.halcyra.net" "Host of the patch service, after the region label")
hcy_setting(RedirectServiceHost "redirect.halcyra.net" "Host of the redirect service behind the error help links")

configure_file("${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in"
               "${PROJECT_BINARY_DIR}/generated/build_settings.h" @ONLY)
add_library(hcy_settings INTERFACE)
target_include_directories(hcy_settings INTERFACE "${PROJECT_BINARY_DIR}/generated")
