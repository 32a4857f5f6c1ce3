# Bash completion for kobctl: the commands, the 55 calls of the library,
# the simulator's control words after sim, log's actions and the exports
# after --call, and the options. Load it with
#   source kobctl-completion.bash
# (or copy it into /etc/bash_completion.d or ~/.local/share/bash-completion/
# completions/kobctl). It completes kobctl, kobctl.exe, kobctl64 and
# kobctl64.exe, and the repository's ./kob, which takes the same words.

# The calls, by their export names.
_kobctl_exports="
    GetLastErrorText InitializeKOB IsInitialized GetCommPort IsAnalog GetNumberOfDevices
    GetDeviceInfo SetDeviceAddress SetBaudRate ResetKOB GetBusyStatus CloseKOB Mcommand
    McommandLong GetAllDeviceInfo Q4SetStrobe Q4SetSleep Q4SetWakeup Q4SetOrigin Q4GetMode
    Q4SetMode Q4GetResolution Q4SetResolution Q4GetPosition Q4SetPosition P6GetInput P6SetOutput
    P6SetMotors P6SetInitialOutput P6SetInitialMotors LX9GetPosition1 LX9GetPosition2 LX9SetOrigin
    LX9GetMode LX9SetMode LX9GetResolution LX9SetResolution LX9SetPosition1 LX9GetInput
    LX9SetOutput LX9SetPosition2 NQ7GetMode NQ7SetMode NQ7Reset NQ7GetResolution NQ7SetResolution
    NQ7GetPosition NQ7SetPosition NQ7SetCMR NQ7GetCMR NQ7GetAllPositions NQ7SetModeVolatile
    NQ7GetAllPositionsOrdered Q4StopClocks Q4RestartClocks"
# kobctl's own commands.
_kobctl_views="scan info watch batch sim channel settings log help"
_kobctl_options="--json --help --version"
_kobctl_options_scan="--init"
_kobctl_options_info="--init"
_kobctl_options_watch="--count --interval --all --csv --init"
_kobctl_options_settings="--positions --addresses --dry-run --force --init"
_kobctl_options_log="--csv --call --device --status --failed"
# The simulator's control commands (kobctl sim --help), and the words after
# sim fault and settings.
_kobctl_sim="bus save move speed input add remove fault state help"
_kobctl_sim_fault="delay no-answer fail list clear"
_kobctl_settings="save diff restore"
_kobctl_log="show stats"
_kobctl_channel="status reset"
_kobctl_families="Q4 P6 LX9 NQ7"
# ./kob's own words.
_kobctl_kob="server panel --stop-server --kill-wine"

_kobctl_files()
{
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}

_kobctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local command="" sub="" i word options
    # The first word that is not an option is the command, the next one its
    # first argument.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            -) command=batch ;;
            -*) ;;
            *) if [ -z "$command" ]; then command=$word; elif [ -z "$sub" ]; then sub=$word; fi ;;
        esac
    done
    COMPREPLY=()
    if [ -z "$command" ]; then
        if [[ $cur == -* ]]; then
            options=$_kobctl_options
            [ "${COMP_WORDS[0]##*/}" = kob ] && options="$options --stop-server --kill-wine"
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        else
            options="$_kobctl_views $_kobctl_exports"
            [ "${COMP_WORDS[0]##*/}" = kob ] && options="$options server panel"
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        fi
        return
    fi
    local view=${command,,}
    if [[ $cur == -* ]]; then
        local own=_kobctl_options_$view
        [ "$view" = server ] && return
        COMPREPLY=($(compgen -W "--json --help ${!own}" -- "$cur"))
        return
    fi
    case $view in
        sim)
            if [ -z "$sub" ]; then
                COMPREPLY=($(compgen -W "$_kobctl_sim" -- "$cur"))
            elif [ "${COMP_WORDS[COMP_CWORD-1],,}" = "${sub,,}" ]; then
                # The word right after the control command.
                case ${sub,,} in
                    fault) COMPREPLY=($(compgen -W "$_kobctl_sim_fault" -- "$cur")) ;;
                    add) COMPREPLY=($(compgen -W "$_kobctl_families" -- "$cur")) ;;
                    save) _kobctl_files ;;
                esac
            fi ;;
        log)
            if [ "${COMP_WORDS[COMP_CWORD-1]}" = --call ]; then
                # The exports, and Register and Unregister for the load and unload lines.
                COMPREPLY=($(compgen -W "Register Unregister $_kobctl_exports" -- "$cur"))
            elif [[ ${COMP_WORDS[COMP_CWORD-1]} == --device || ${COMP_WORDS[COMP_CWORD-1]} == --status ]]; then
                COMPREPLY=()
            elif [ -z "$sub" ]; then
                COMPREPLY=($(compgen -W "$_kobctl_log" -- "$cur"))
            else
                _kobctl_files
            fi ;;
        settings)
            if [ -z "$sub" ]; then
                COMPREPLY=($(compgen -W "$_kobctl_settings" -- "$cur"))
            else
                _kobctl_files
            fi ;;
        channel)
            [ -z "$sub" ] && COMPREPLY=($(compgen -W "$_kobctl_channel" -- "$cur")) ;;
        batch)
            [ -z "$sub" ] && _kobctl_files ;;
        help)
            [ -z "$sub" ] && COMPREPLY=($(compgen -W "$_kobctl_views $_kobctl_exports" -- "$cur")) ;;
        server)
            _kobctl_files ;;
    esac
}

complete -F _kobctl kobctl kobctl.exe kobctl64 kobctl64.exe kob
