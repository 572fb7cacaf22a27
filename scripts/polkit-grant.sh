#!/usr/bin/env bash
# Installs, as root, the polkit action that lets pkexec start the installed
# Cardhaven Setup with administrator rights, and, for a user named, a rule
# that grants it to that user without a password. Removes them again.
#
#   scripts/polkit-grant.sh install <setup executable> [user]
#   scripts/polkit-grant.sh remove [user]
#
# The action (/usr/share/polkit-1/actions/net.halcyra.cardhaven.setup.policy)
# names the setup by its path (org.freedesktop.policykit.exec.path): pkexec
# asks polkit for this action, and no other, when it is asked to run exactly
# that program, and keeps the caller's display for it
# (org.freedesktop.policykit.exec.allow_gui). Without a rule the action asks
# for an administrator's password. The rule
# (/etc/polkit-1/rules.d/49-cardhaven-setup-<user>.rules) tests the action's
# id and the user, never the command line, so it grants that program alone.
#
# The setup must be root's, in a bundle and folders that only root may
# change, up to "/": the granted user must not be able to replace what the
# action names. The script refuses anything else.
set -euo pipefail

ACTION_ID="net.halcyra.cardhaven.setup"
ACTIONS="/usr/share/polkit-1/actions"
RULES="/etc/polkit-1/rules.d"
POLICY="$ACTIONS/$ACTION_ID.policy"

usage() { echo "usage: $0 install <setup executable> [user] | remove [user]" >&2; exit 2; }
fail() { echo "polkit-grant: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "must run as root (it writes polkit's folders)"

# Every folder from $1 up to "/" is root's and writable by no group and no
# other user (a sticky folder excepted, where nobody replaces root's files).
check_root_only_chain() {
  local at="$1" owner mode
  while :; do
    [ -L "$at" ] && fail "$at is a link; name the setup by its real path"
    owner="$(stat -c %u "$at")"; mode="$(stat -c %a "$at")"
    [ "$owner" = 0 ] || fail "$at is not root's (uid $owner)"
    if [ -d "$at" ] && [ $((8#$mode & 01000)) -ne 0 ]; then :
    elif [ $((8#$mode & 022)) -ne 0 ]; then fail "$at can be written by its group or other users"; fi
    [ "$at" = / ] && break
    at="$(dirname "$at")"
  done
}

rule_file() { echo "$RULES/49-cardhaven-setup-$1.rules"; }

case "${1:-}" in
  install)
    [ $# -ge 2 ] && [ $# -le 3 ] || usage
    setup="$2"; user="${3:-}"
    case "$setup" in /*) ;; *) fail "name the setup by its absolute path" ;; esac
    [ -f "$setup" ] && [ -x "$setup" ] || fail "$setup is not a program"
    check_root_only_chain "$setup"
    # The bundle around it steers the program too (settings, resources).
    case "$setup" in
      */Contents/MacOS/*)
        bundle="${setup%/Contents/MacOS/*}"
        writable="$(find "$bundle" \( ! -user root -o \( -perm /022 ! -type l \) \) -print -quit)"
        [ -z "$writable" ] || fail "$writable in the setup's bundle can be changed by others than root"
        ;;
    esac
    if [ -n "$user" ]; then
      [[ "$user" =~ ^[a-z_][a-z0-9_.-]*$ ]] || fail "not a user name: $user"
      id -u "$user" >/dev/null 2>&1 || fail "no user $user"
    fi
    case "$setup" in *'<'* | *'&'* | *'>'*) fail "the path holds characters XML would need escaped" ;; esac
    mkdir -p "$ACTIONS"
    cat >"$POLICY.tmp" <<POLICY
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Halcyra</vendor>
  <action id="$ACTION_ID">
    <description>Set up Cardhaven for every user of this machine</description>
    <message>Cardhaven Setup needs administrator rights to install for every user of this machine.</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">$setup</annotate>
    <annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>
  </action>
</policyconfig>
POLICY
    chmod 0644 "$POLICY.tmp"
    mv -f "$POLICY.tmp" "$POLICY"
    echo "polkit-grant: installed the action $ACTION_ID for $setup ($POLICY)"
    if [ -n "$user" ]; then
      mkdir -p "$RULES"
      rule="$(rule_file "$user")"
      cat >"$rule.tmp" <<RULE
// Lets $user run the installed Cardhaven Setup with administrator rights
// without a password. pkexec asks for this action only to run the program
// the action names, so the rule grants that program alone.
polkit.addRule(function (action, subject) {
    if (action.id == "$ACTION_ID" && subject.user == "$user")
        return polkit.Result.YES;
});
RULE
      chmod 0644 "$rule.tmp"
      mv -f "$rule.tmp" "$rule"
      echo "polkit-grant: granted it to $user without a password ($rule)"
    fi
    ;;
  remove)
    [ $# -le 2 ] || usage
    if [ -n "${2:-}" ]; then
      [[ "$2" =~ ^[a-z_][a-z0-9_.-]*$ ]] || fail "not a user name: $2"
      rm -f "$(rule_file "$2")"
    else rm -f "$RULES"/49-cardhaven-setup-*.rules; fi
    [ -n "${2:-}" ] || rm -f "$POLICY"
    echo "polkit-grant: removed"
    ;;
  *) usage ;;
esac
