# bash completion for zelvapost-cli                                  -*- shell-script -*-
# The subcommands and their options; a test keeps these lists in step with the program's --help.

# Offers the words of $1 that begin with the word being completed.
_zelvapost_cli_offer()
{
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

_zelvapost_cli()
{
    local cur prev words cword
    _init_completion || return

    local subcommands="check decode dkim mx queue send settings"
    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            check | decode | dkim | mx | queue | send | settings)
                sub=${words[i]}
                break
                ;;
        esac
    done

    # Values of the options that take a fixed set of them, or a file or folder.
    case $prev in
        --security)
            _zelvapost_cli_offer 'tls starttls none'
            return
            ;;
        --priority)
            _zelvapost_cli_offer 'low normal high'
            return
            ;;
        --charset)
            _zelvapost_cli_offer 'us-ascii iso-8859-1'
            return
            ;;
        --encode)
            _zelvapost_cli_offer 'mime uu'
            return
            ;;
        --tls)
            _zelvapost_cli_offer 'off opportunistic required'
            return
            ;;
        --relay-security)
            _zelvapost_cli_offer 'starttls tls none'
            return
            ;;
        --type)
            _zelvapost_cli_offer 'rsa ed25519'
            return
            ;;
        --ip-version)
            _zelvapost_cli_offer 'both ipv4 ipv6'
            return
            ;;
        --copy)
            _zelvapost_cli_offer 'all new'
            return
            ;;
        --retrieve | --delete)
            _zelvapost_cli_offer 'all'
            return
            ;;
        --password-file | --body-file | --attach | --unsent | --relay-password-file | \
            --dkim-key | --key | --out)
            _filedir
            return
            ;;
        --extract)
            _filedir -d
            return
            ;;
        --server | --user | --account | --timeout | --pin | --port | --from | --to | --cc | \
            --bcc | --subject | --wrap | --ns1 | --ns2 | --dns-port | --dns-timeout | \
            --dns-retry | --bucket | --parallel | --helo | --connect-timeout | --relay | \
            --relay-user | --relay-pin | --retry-schedule | --dkim-selector | --dkim-domain | \
            --domain | --selector | --bits)
            return
            ;;
    esac

    local options
    case $sub in
        "")
            options="--help --version"
            [[ $cur == -* ]] || options=$subcommands
            ;;
        check)
            options="--help --server --user --password-file --account --list --retrieve --copy
                --delete --timeout --security --pin --wait-before-transfer"
            ;;
        decode)
            options="--help --extract"
            if [[ $cur != -* ]]; then
                _filedir
                return
            fi
            ;;
        dkim)
            options="--help"
            [[ $cur == -* ]] || options="keygen check"
            ;;
        mx)
            options="--help --server --port --timeout --ip-version"
            ;;
        queue)
            options="--help"
            [[ $cur == -* ]] || options="list drop run"
            ;;
        send)
            options="--help --from --to --cc --bcc --subject --body-file --attach --priority
                --charset --encode --wrap --ns1 --ns2 --dns-port --dns-timeout --dns-retry
                --no-dns-warn --bucket --parallel --helo --unsent --tls --ip-version --connect-timeout --relay
                --relay-security --relay-user --relay-password-file --relay-pin --retry-schedule
                --wait-deferred --dkim-key --dkim-selector --dkim-domain"
            ;;
        settings)
            options="--help"
            [[ $cur == -* ]] || options="list get set"
            ;;
    esac
    _zelvapost_cli_offer "$options"
} &&
    complete -F _zelvapost_cli zelvapost-cli

# ex: filetype=sh
