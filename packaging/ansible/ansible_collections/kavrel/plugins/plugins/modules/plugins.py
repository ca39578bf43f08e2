#!/usr/bin/python
# Makes a computer's Kavrel Audio plug-ins match a studio manifest, through `krl apply`.
#
# The module plans with `krl apply --dry-run --json` and carries the plan out with
# `krl apply --json`: both take the plan from the same function in krl, so what check mode
# reports is what a real run does. Nothing is decided here that krl does not decide: the
# module only reads krl's JSON lines and turns them into Ansible's result.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: plugins
short_description: Install, update, roll back and remove Kavrel Audio plug-ins as a manifest lists them
description:
  - Runs C(krl apply) on the managed computer, so that the vendor's VST3 plug-ins installed
    there are the versions a studio manifest (written by C(krl export)) lists.
  - Plug-ins missing are installed, other versions are updated or rolled back, matching ones
    are kept, and with I(remove_others) plug-ins the manifest does not list are uninstalled.
    Development links are never touched.
  - Every file is checked against the SHA-256 in the manifest before it is installed.
  - Supports check mode (nothing is changed; the result says what would change) and diff
    mode (the versions before and after, one line per plug-in).
version_added: "0.4.10"
options:
  manifest:
    description: Path of the manifest on the managed computer.
    type: path
    required: true
  from:
    description:
      - A folder filled by C(krl bundle) (the releases, C(manifest.json) and C(SHA256SUMS)).
        When given, nothing is fetched from the network and no sign-in is needed.
    type: path
  remove_others:
    description: Also uninstall the vendor's plug-ins that the manifest does not list.
    type: bool
    default: false
  krl:
    description: The C(krl) program to run (a path, or a name found on C(PATH)).
    type: str
    default: krl
notes:
  - The server and the plug-in folder come from krl's environment (C(KRL_SERVER),
    C(KRL_VST3_ROOT), C(KRL_VST3_DIR)); set them with the task's C(environment) keyword.
  - Without I(from), the account the task runs as needs a stored sign-in when something is
    to be installed (C(krl sign-in)).
author:
  - Kavrel Audio
'''

EXAMPLES = r'''
- name: The studio's plug-ins, from the vendor's server
  kavrel.plugins.plugins:
    manifest: /srv/studio/studio.json

- name: The lab's plug-ins from a bundle on a share, removing all others
  kavrel.plugins.plugins:
    manifest: /mnt/share/studio-bundle/manifest.json
    from: /mnt/share/studio-bundle
    remove_others: true
'''

RETURN = r'''
plan:
  description: krl's plan, one line per plug-in (C(install ID VERSION), C(update ID FROM -> TO), ...).
  returned: always
  type: list
  elements: str
steps:
  description: >
    Each step as krl reports it: C(action), C(id), C(from), C(to), C(line) and, after a
    real run, C(ok) with C(notes) or C(error).
  returned: always
  type: list
  elements: dict
'''

import json

from ansible.module_utils.basic import AnsibleModule

# The plan's actions that change the computer; "keep" and "leave" do not.
CHANGING_ACTIONS = ('install', 'update', 'roll-back', 'remove')


def krl_text(stderr):
    """The program's own message: krl writes its errors as `krl: TEXT` lines."""
    lines = [line[len('krl: '):] if line.startswith('krl: ') else line
             for line in stderr.splitlines() if line.strip()]
    return '; '.join(lines)


def read_steps(stdout):
    """krl --json writes one JSON object a line; anything else on the line is not ours."""
    steps = []
    for line in stdout.splitlines():
        line = line.strip()
        if not line:
            continue
        step = json.loads(line)
        if not isinstance(step, dict) or 'action' not in step:
            raise ValueError('not a step of krl apply: %s' % line)
        steps.append(step)
    return steps


def version_line(step, side):
    version = step.get(side)
    return '%s %s\n' % (step['id'], version if version is not None else '(not installed)')


def make_diff(steps):
    before = ''.join(version_line(s, 'from') for s in steps if s['action'] in CHANGING_ACTIONS)
    after = ''.join(version_line(s, 'to') for s in steps if s['action'] in CHANGING_ACTIONS)
    return {'before': before, 'after': after, 'before_header': 'installed', 'after_header': 'manifest'}


def apply(module, dry_run):
    p = module.params
    argv = [p['krl'], 'apply', p['manifest'], '--json']
    if p['from']:
        argv += ['--from', p['from']]
    if p['remove_others']:
        argv.append('--remove-others')
    if dry_run:
        argv.append('--dry-run')
    rc, stdout, stderr = module.run_command(argv)
    try:
        steps = read_steps(stdout)
    except ValueError as e:
        module.fail_json(msg='krl apply wrote what is not its JSON: %s' % e, rc=rc, stdout=stdout, stderr=stderr)
    return rc, steps, stderr


def main():
    module = AnsibleModule(
        argument_spec=dict(
            manifest=dict(type='path', required=True),
            remove_others=dict(type='bool', default=False),
            krl=dict(type='str', default='krl'),
            **{'from': dict(type='path')}
        ),
        supports_check_mode=True,
    )
    if module.params['krl'] == 'krl' or '/' not in module.params['krl']:
        module.params['krl'] = module.get_bin_path(module.params['krl'], required=True)

    rc, plan, stderr = apply(module, dry_run=True)
    if rc != 0:
        module.fail_json(msg=krl_text(stderr) or 'krl apply failed (exit status %d)' % rc, rc=rc, steps=plan)
    changes = [s for s in plan if s['action'] in CHANGING_ACTIONS]
    result = dict(plan=[s['line'] for s in plan], steps=plan, changed=bool(changes))
    if module._diff:
        result['diff'] = make_diff(plan)
    if module.check_mode or not changes:
        module.exit_json(**result)

    rc, steps, stderr = apply(module, dry_run=False)
    result['steps'] = steps
    result['plan'] = [s['line'] for s in steps]
    # Changed is what the run did, not what it meant to do: a failed install changed nothing,
    # but an update before it did.
    result['changed'] = any(s['action'] in CHANGING_ACTIONS and s.get('ok') for s in steps)
    if module._diff:
        result['diff'] = make_diff([s for s in steps if s.get('ok')])
    if rc != 0:
        failed = ['%s: %s' % (s['id'], s.get('error')) for s in steps if s.get('ok') is False]
        result['msg'] = krl_text(stderr) or 'krl apply failed (exit status %d)' % rc
        if failed:
            result['msg'] += ' (' + '; '.join(failed) + ')'
        result['rc'] = rc
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
