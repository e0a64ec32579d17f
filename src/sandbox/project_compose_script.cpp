#include "sandbox/project_compose_script.h"

#include "sandbox/compose_validation.h"

namespace tolvane {

namespace {

// Everything after the shebang and the docker-compose prologue.
constexpr std::string_view kBody = R"SH(if [ "$1" = compose ]; then
  verb=
  pos=0
  skip=0
  i=0
  for a in "$@"; do
    i=$((i+1))
    [ "$i" -eq 1 ] && continue
    if [ "$skip" -eq 1 ]; then skip=0; continue; fi
    case "$a" in
      -f|--file|-p|--project-name|--project-directory|--env-file|--profile|--parallel|--ansi|--progress) skip=1; continue ;;
      --*=*|--compatibility|--dry-run|--all-resources|--) continue ;;
    esac
    verb=$a
    pos=$i
    break
  done
  case "$verb" in
    up|build|create|run|down|pull|ps|images|logs|start|stop|restart|rm|kill|pause|unpause|exec|top|cp|attach|wait|port)
      nl='
'
      reply=$(printf '%s\0' "$PWD" docker "$@" | curl --silent --show-error --unix-socket "${DOCKER_HOST#unix://}" --data-binary @- --write-out '\n%{http_code}' http://tolvane-proxy/tolvane/compose-build) || exit $?
      status=${reply##*"$nl"}
      body=${reply%"$nl"*}
      if [ -n "$body" ]; then printf '%s\n' "$body"; fi
      case "$status" in
        2??) ;;
        *) exit 1 ;;
      esac
      if [ "$verb" = build ]; then exit 0; fi
      case "$verb" in
        up|create|run)
          i=0
          keep=0
          rest=0
          for a in "$@"; do
            i=$((i+1))
            if [ "$i" -eq 1 ]; then set --; fi
            if [ "$i" -le "$pos" ] || [ "$rest" -eq 1 ] || [ "$keep" -eq 1 ]; then
              keep=0
              set -- "$@" "$a"
              continue
            fi
            case "$a" in
              --build|--build=*) continue ;;
              --pull|--scale|-t|--timeout|--wait-timeout|--exit-code-from|--attach|--no-attach|--entrypoint|-e|--env|--env-from-file|-l|--label|--name|-p|--publish|-u|--user|-v|--volume|-w|--workdir|--cap-drop) keep=1 ;;
              -*) ;;
              *) if [ "$verb" = run ]; then rest=1; fi ;;
            esac
            set -- "$@" "$a"
          done
          if [ "$verb" != run ]; then set -- "$@" --no-build; fi
          ;;
      esac
      ;;
  esac
fi
)SH";

}  // namespace

std::string projectComposeScript(std::string_view realClient, std::string_view wrapperName) {
  std::string script = "#!/bin/sh\n";
  if (wrapperName == "docker-compose") script += "set -- compose \"$@\"\n";
  script += kBody;
  script += "exec " + shellQuote(realClient) + " \"$@\"\n";
  return script;
}

}  // namespace tolvane
