import { Icon } from '../bridge';
import { deviceTypeOf, systemLabelOf } from '../devices/deviceType';
import type { ClipboardItem } from '../records';
import { formatKindLabel } from '../text/formatLabels';

export interface ItemFactsProps {
  item: ClipboardItem;
  /** The runtime status's device name and platform, once known. */
  localDevice: string | null;
  platform: string | null;
  /** The capture time as the view shows it. */
  time: string;
  /** The size under the format: the picture's, or the length of the text shown. */
  size: string;
}

/** Where and when an item was copied and what it holds, in two columns (the hover card and the detail). */
export function ItemFacts({ item, localDevice, platform, time, size }: ItemFactsProps) {
  return (
    <dl class="fact-grid">
      <div class="fact">
        <dt>
          <Icon name={deviceTypeOf(item.device)} />
          来源设备
        </dt>
        <dd>
          {item.device}
          <small>{systemLabelOf(item.device, localDevice, platform)}</small>
        </dd>
      </div>
      <div class="fact">
        <dt>
          <Icon name="clipboard" />
          来源 App
        </dt>
        <dd>
          {item.source}
          <small>{item.sourceId !== '' ? item.sourceId : '无法识别进程'}</small>
        </dd>
      </div>
      <div class="fact">
        <dt>复制时间</dt>
        <dd>{time}</dd>
      </div>
      <div class="fact">
        <dt>内容格式</dt>
        <dd>
          {formatKindLabel(item)}
          <small>{size}</small>
        </dd>
      </div>
    </dl>
  );
}
