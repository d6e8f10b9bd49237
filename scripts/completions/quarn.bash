# bash completion for quarn                                     -*- shell-script -*-
#
# The options, their value names and the commands are read from the program's own help
# (`quarn --help`, `quarn serve --help`, ...), so the completion always matches the binary that
# is being completed, whatever options it has.

# Prints the option and command table of `"$@" --help`, one entry a line:
#   opt<TAB>NAME<TAB>VALUE-NAME    (VALUE-NAME empty for a flag)
#   cmd<TAB>NAME
_quarn_table() {
  "$@" --help 2>/dev/null | awk '
    /^[^ ]/ { sect = $0; next }
    sect == "options:" && /^  -/ {
      sub(/^  /, ""); sub(/  .*$/, ""); n = split($0, forms, ", ")
      for (i = 1; i <= n; i++) { split(forms[i], w, /[ =]/); print "opt\t" w[1] "\t" w[2] } }
    sect == "positional arguments:" && /^    [a-z]/ { print "cmd\t" $1 }'
}

# Completes the value of an option from the name of its value.
_quarn_value() {
  local meta=$1 cur=$2
  case "$meta" in
    \{*\})
      local choices=${meta#\{}
      choices=${choices%\}}
      mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
      ;;
    OUTPUT | *DIR*)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      ;;
    SOURCE | *FILE* | *PATH* | *LOGO* | SELECTORS | CONFIG)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    *) COMPREPLY=() ;;
  esac
}

# The value name of option $1 in table $2 (empty for a flag or an unknown word). A long option
# may be shortened to any unambiguous prefix, as quarn itself accepts.
_quarn_meta() {
  awk -F'\t' -v o="$1" '
    $1 == "opt" && $2 == o { print $3; exact = 1; exit }
    $1 == "opt" && o ~ /^--./ && index($2, o) == 1 { n++; meta = $3 }
    END { if (!exact && n == 1) print meta }' <<<"$2"
}

_quarn() {
  local prog=$1 cword=$COMP_CWORD i word sub="" table
  local cur=${COMP_WORDS[cword]} prev=${COMP_WORDS[cword - 1]}
  table=$(_quarn_table "$prog")

  # The command is the first word that is neither an option nor the value of one. Bash splits
  # "--output=DIR" into three words, "--output", "=" and "DIR".
  for ((i = 1; i < cword; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      if [[ -n $(_quarn_meta "$word" "$table") ]]; then
        [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i++))
        ((i++))
      fi
    elif awk -F'\t' -v c="$word" '$1 == "cmd" && $2 == c { f = 1 } END { exit !f }' <<<"$table"; then
      sub=$word
      table=$(_quarn_table "$prog" "$sub")
      break
    fi
  done

  local opt=$prev
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]]; then
    opt=${COMP_WORDS[cword - 2]}
  fi
  local meta
  meta=$(_quarn_meta "$opt" "$table")
  if [[ -n $meta ]]; then
    _quarn_value "$meta" "$cur"
  elif [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk -F'\t' '$1 == "opt" { print $2 }' <<<"$table")" -- "$cur")
  elif [[ -z $sub ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk -F'\t' '$1 == "cmd" { print $2 }' <<<"$table")" -- "$cur")
  elif [[ $sub == verify ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  else
    COMPREPLY=()
  fi
}

complete -F _quarn quarn
