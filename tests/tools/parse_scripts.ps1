# Parses scripts with PowerShell's own parser and reports what each holds: the parse errors,
# the names of the commands it calls and the values of its plain string constants.
# $Cases is a JSON file: [{ "id": ..., "text": ..., "encoded": bool }]; an encoded text is
# the -EncodedCommand form and is decoded first, as PowerShell decodes it. The report goes
# to $Out as JSON, in the same order, with the decoded text of each encoded case.
param([Parameter(Mandatory)][string]$Cases, [Parameter(Mandatory)][string]$Out)
$ErrorActionPreference = 'Stop'
$list = Get-Content -LiteralPath $Cases -Raw -Encoding utf8 | ConvertFrom-Json
$report = foreach ($case in $list) {
    $text = $case.text
    if ($case.encoded) { $text = [Text.Encoding]::Unicode.GetString([Convert]::FromBase64String($case.text)) }
    $tokens = $null
    $errors = $null
    $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
    $commands = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] }, $true) |
        ForEach-Object { [string]$_.GetCommandName() })
    $strings = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.StringConstantExpressionAst] -and
                $n.StringConstantType -ne 'BareWord' }, $true) | ForEach-Object { $_.Value })
    $expandable = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.ExpandableStringExpressionAst] -or
                $n -is [System.Management.Automation.Language.SubExpressionAst] }, $true)).Count
    [pscustomobject]@{
        id = $case.id
        decoded = $(if ($case.encoded) { $text } else { $null })
        errors = @($errors | ForEach-Object { $_.Message })
        commands = $commands
        strings = $strings
        expandable = $expandable
    }
}
ConvertTo-Json -InputObject @($report) -Depth 4 | Set-Content -LiteralPath $Out -Encoding utf8
