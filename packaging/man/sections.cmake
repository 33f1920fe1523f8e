# What the man pages say beyond a command's --help (included by help_docs.cmake). Each entry names
# a page prefix: it belongs to that page and to the pages of its subcommands ("orvak-ci" also to
# "orvak-ci-logs").
#   man_env(PREFIX VARIABLE "what it does")   an ENVIRONMENT entry
#   man_file(PREFIX PATH "what it holds")      a FILES entry
#   man_see(PREFIX PAGE...)                    more SEE ALSO pages (parent and subcommands are
#                                              named anyway)

# Relay registration: the services and the agent's relay commands.
foreach(prefix orvak-agent-wakeup orvak-agent-register orvak-agent-deregister orvak-dispatcher-run)
  man_env(${prefix} ORVAK_RELAY_URL "The relay's base URL (default https://relay.olma.internal).")
  man_env(${prefix} ORVAK_RELAY_TOKEN
    "The relay's registration token, sent as Authorization: Bearer on every registration and deregistration.")
endforeach()
foreach(prefix orvak-agent-wakeup orvak-dispatcher-run)
  man_env(${prefix} ORVAK_ADVERTISE_ADDR
    "The address put in the URL the service registers with the relay, instead of the first LAN address (127.0.0.1 keeps everything on loopback).")
  man_env(${prefix} ORVAK_MATRIX_HOMESERVER
    "The Matrix homeserver's URL (default https://matrix.olma.internal).")
  man_env(${prefix} ORVAK_CREDENTIALS_PATH
    "The credentials file (default ~/.config/orvak/credentials.json), read for the slot's or the bot's Matrix account.")
  man_file(${prefix} "~/.config/orvak/credentials.json"
    "Forge and Matrix credentials of the slots (mode 0600).")
endforeach()
man_env(orvak-dispatcher-run FORGEJO_TOKEN
  "The token the acknowledgement comments are posted with, when neither --forgejo-token-file nor --forgejo-token is given (else the tea configuration's).")
man_env(orvak-dispatcher-run MATRIX_BOT_TOKEN
  "The bot's Matrix token forwarded to the agents, when neither --matrix-bot-token-file nor --matrix-bot-token is given.")
man_env(orvak-dispatcher-run MATRIX_SYNC_TOKEN
  "The Matrix token of the embedded chat loop, when neither --matrix-sync-token-file nor --matrix-sync-token is given.")
man_file(orvak-dispatcher-run /etc/orvak/dispatcher.env
  "The settings of the orvak-dispatcher unit (tokens: mode 0600).")
man_file(orvak-dispatcher-run /var/lib/orvak-dispatcher/dispatcher-state.json
  "The slots and the queue kept by the unit (--state-file, default /tmp/orvak-dispatcher-state.json).")
man_file(orvak-dispatcher-run "~/.config/tea/config.yml" "The tea configuration, a token source.")
man_see(orvak-dispatcher-run orvak-relay orvak-agent-wakeup orvak-agent-done)

man_file(orvak-agent-wakeup /tmp/wakeup-<slot>.log
  "The WAKEUP lines the agent session reads (--log-file).")
man_file(orvak-agent-wakeup /etc/orvak/wakeup.env
  "The settings of every orvak-wakeup@N unit, read before /etc/orvak/wakeup-N.env, those of slot N.")
man_see(orvak-agent-wakeup orvak-dispatcher-run orvak-relay)
man_see(orvak-agent-done orvak-dispatcher-run)
man_see(orvak-dispatcher-free orvak-dispatcher-run orvak-agent-done)
man_see(orvak-dispatcher-status orvak-dispatcher-run)
man_see(orvak-agent-opened-pr orvak-dispatcher-run)

# The forge's commands.
foreach(prefix orvak-ci orvak-issue orvak-comment orvak-pr orvak-forgejo)
  man_env(${prefix} ORVAK_FORGEJO_HOST "The forge's host (default forgejo.olma.internal).")
  man_env(${prefix} FORGEJO_TOKEN
    "The forge token, else the tea configuration's token for the host.")
  man_file(${prefix} "~/.config/tea/config.yml" "The tea configuration, a token source.")
endforeach()
man_env(orvak-pr ORVAK_CREDENTIALS_PATH
  "The credentials file (default ~/.config/orvak/credentials.json): the slot's forge token, after FORGEJO_TOKEN.")
man_file(orvak-pr "~/.config/orvak/credentials.json" "The slots' credentials (mode 0600).")
man_env(orvak-forgejo-provision ORVAK_BOT_EMAIL_DOMAIN
  "The domain of the bot accounts' e-mail addresses (default bots.olma.internal).")
man_env(orvak-forgejo-provision ORVAK_CREDENTIALS_PATH
  "The credentials file --save writes (default ~/.config/orvak/credentials.json).")
man_file(orvak-forgejo-provision "~/.config/orvak/credentials.json"
  "The slots' credentials, written with --save (mode 0600).")

man_env(orvak-codesearch ORVAK_SOURCEBOT_HOST "The Sourcebot host (default sourcebot.olma.internal).")
man_env(orvak-codesearch SOURCEBOT_TOKEN "The Sourcebot API token.")

# Chat.
foreach(prefix orvak-matrix-read orvak-matrix-send)
  man_env(${prefix} ORVAK_MATRIX_HOMESERVER
    "The Matrix homeserver's URL (default https://matrix.olma.internal).")
  man_env(${prefix} MATRIX_TOKEN
    "The Matrix token, else the slot's from the credentials file, else MATRIX_BOT_TOKEN.")
  man_env(${prefix} MATRIX_BOT_TOKEN "The bot's Matrix token, the last token source.")
endforeach()
foreach(prefix orvak-matrix-read orvak-matrix-send orvak-matrix-provision)
  man_env(${prefix} ORVAK_MATRIX_SERVER_NAME "The Matrix server name (default olma.internal).")
  man_env(${prefix} ORVAK_CREDENTIALS_PATH
    "The credentials file (default ~/.config/orvak/credentials.json).")
  man_file(${prefix} "~/.config/orvak/credentials.json" "The slots' credentials (mode 0600).")
endforeach()

# The relay.
man_env(orvak-relay ORVAK_RELAY_LISTEN "The address to listen on, host:port (--listen).")
man_env(orvak-relay ORVAK_RELAY_SECRET_FILE "The file holding the webhook secret (--secret-file).")
man_env(orvak-relay ORVAK_RELAY_SECRET "The webhook secret, when no secret file is named.")
man_env(orvak-relay ORVAK_RELAY_STATE_FILE "Names the store (--state-file).")
man_env(orvak-relay ORVAK_RELAY_REGISTER_TOKEN_FILE
  "The file holding the registration token (--register-token-file).")
man_env(orvak-relay ORVAK_RELAY_TOKEN "The registration token, when no token file is named.")
man_env(orvak-relay XDG_STATE_HOME "The base of the default state file.")
man_file(orvak-relay /etc/orvak/relay.env
  "The settings of the orvak-relay unit (secrets: owned by root, mode 0600).")
man_file(orvak-relay "$XDG_STATE_HOME/orvak/relay-state.db"
  "The store (registrations and pending deliveries, SQLite), by default in ~/.local/state/orvak/, for the unit in /var/lib/orvak-relay/.")
man_see(orvak-relay orvak-dispatcher-run orvak-agent-wakeup)

# The deployment key: the services and the commands that sign or check requests between them
# (a slot's programs derive their slot's key from it when they hold no slot key).
foreach(prefix orvak-relay orvak-dispatcher-run orvak-dispatcher-broadcast orvak-dispatcher-free
    orvak-agent-wakeup orvak-agent-done orvak-agent-opened-pr orvak-agent-pending
    orvak-wakeup-key)
  man_env(${prefix} ORVAK_WAKEUP_KEY
    "The deployment key itself, 64 hex characters, from which the key of each role is derived; only the relay and the dispatcher should hold it.")
  man_env(${prefix} ORVAK_WAKEUP_KEY_FILE
    "A file holding the deployment key (its first line), when ORVAK_WAKEUP_KEY is not set.")
  man_env(${prefix} CREDENTIALS_DIRECTORY
    "systemd's credentials directory, whose wakeup-key (slot-key for a slot's programs) is used when no variable names a key.")
  man_file(${prefix} "~/.config/orvak/wakeup-key"
    "The deployment key looked up last (mode 0600, made by orvak wakeup-key create).")
  man_file(${prefix} /etc/orvak/wakeup-key
    "The package's deployment key, handed to the relay's and the dispatcher's units as the credential wakeup-key.")
endforeach()
# A slot's own key: what its listener and its one-shot commands sign and verify with.
foreach(prefix orvak-agent-wakeup orvak-agent-done orvak-agent-opened-pr orvak-agent-pending
    orvak-dispatcher-free)
  man_env(${prefix} ORVAK_SLOT_KEY
    "The slot's own key, 64 hex characters (orvak wakeup-key slot); looked for before the deployment key.")
  man_env(${prefix} ORVAK_SLOT_KEY_FILE
    "A file holding the slot's own key (its first line), when ORVAK_SLOT_KEY is not set.")
  man_file(${prefix} "~/.config/orvak/slot-keys/orvak-slot-N"
    "The key of slot orvak-slot-N, looked up after $CREDENTIALS_DIRECTORY/slot-key (mode 0600).")
endforeach()
man_see(orvak-wakeup-key-create orvak-wakeup-key-slot orvak-relay orvak-dispatcher-run orvak-agent-wakeup)
