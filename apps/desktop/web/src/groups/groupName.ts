import type { Group } from '../records';

/** The longest group name, in Unicode code points (the native side's own limit). */
export const GROUP_NAME_MAX_CODE_POINTS = 12;

/**
 * What a name input lets the user type, in UTF-16 code units (the unit of `maxlength`): twice the
 * limit, so a name of 12 code points is never cut even when every one of them lies outside the
 * Basic Multilingual Plane. A longer name typed of plainer characters gets the length message.
 */
export const GROUP_NAME_INPUT_UNITS = GROUP_NAME_MAX_CODE_POINTS * 2;

/** The names of the fixed filter tabs, which no group may take. */
const TAB_NAMES = ['全部', '收藏', '图片', '链接'];

/** A typed name as the native side will keep it: NFKC, then trimmed. */
export const normaliseGroupName = (typed: string): string => typed.normalize('NFKC').trim();

/**
 * The early refusal of a normalised name, or null when the native side should decide. A clash with
 * a tab or a group ignores letter case.
 */
export function groupNameError(name: string, groups: readonly Group[]): string | null {
  if (name === '') return '请输入分组名称';
  if ([...name].length > GROUP_NAME_MAX_CODE_POINTS) return `分组名称最多 ${GROUP_NAME_MAX_CODE_POINTS} 个字`;
  const folded = name.toLocaleLowerCase();
  const taken = [...TAB_NAMES, ...groups.map((group) => group.name)];
  if (taken.some((other) => other.toLocaleLowerCase() === folded)) return '这个名称已经存在，请换一个';
  return null;
}
